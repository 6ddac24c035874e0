// What the user chose in the file manager's context menu, carried out for one local item: copy or
// e-mail the item's shared link, view it on the service's web site (from OpenOnQuarn), unsync a
// folder, lock or unlock a file. Each action talks to the service through this object's own cloud
// API facade and tells the user the outcome through a notification that the desktop alerts show
// (ShareQuarnLinkCompletedNotification, LockUnlockNotification, RemoveFolderNotification).
//
// An action refused for an expired access token is parked: the token is reported as AUTH_FAILED
// (the session renewer renews it and answers AUTH_READY), and on AUTH_READY every parked action
// runs again from the start, in the order parked, on one worker thread of its own
// ("ContextMenu-retry"), not inside the notification's delivery. When the client goes OFFLINE
// first, every parked action posts its failure with NETWORK_COMMUNICATION_ERROR instead.
//
// Owned by the context-menu service (by shared_ptr: the retry worker and the subscriptions hold it
// weakly or for their run). Threads: the actions run on "ContextMenu-" workers, several at once,
// sharing the facade (which is safe for that). `parked_mutex_` (a leaf) guards the parked requests
// and the two subscriptions together; it is never held while an action runs or a notification is
// posted.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/open_on_quarn.h"
#include "desktop_utils/enum.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {
class AccessTokenSource;
class NetworkLayer;
class QuarnResult;
class QuarnServerAPI;
}  // namespace quarn

namespace quarn::ui {

QUARN_ENUM(ContextMenuAction, std::string_view, copy_quarn_link, email_shared_link, unsync_folder, lock_file,
           unlock_file);

struct ContextMenuBehaviorOptions {
  // The signed-in session (the process's OAuth2 session); its token goes with AUTH_FAILED. Required.
  std::shared_ptr<const AccessTokenSource> session;
  // None: the shared network layer.
  std::shared_ptr<NetworkLayer> network;
};

class ContextMenuBehavior final : public OpenOnQuarn, public std::enable_shared_from_this<ContextMenuBehavior> {
 public:
  static std::shared_ptr<ContextMenuBehavior> create(
      std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider, ContextMenuBehaviorOptions options);
  ~ContextMenuBehavior() override;

  void copy_quarn_link(const std::string& sys_path);
  void email_shared_link(const std::string& sys_path);
  void unsync_folder(const std::string& sys_path);
  void lock_file(const std::string& sys_path);
  void unlock_file(const std::string& sys_path);

  // Runs the named public action (a ContextMenuAction value).
  void run(std::string_view action, const std::string& sys_path);

  // How many actions wait for a renewed session.
  std::size_t parked_requests() const;

 private:
  ContextMenuBehavior(std::shared_ptr<const LocalItemsInfoProvider> provider, ContextMenuBehaviorOptions options);

  template <typename Step>
  auto execute_user_request(std::string_view action, const std::string& sys_path, Step step)
      -> std::optional<decltype(step(std::declval<const LocalItemInfo&>()))>;
  std::optional<std::string> shared_link(std::string_view action, const std::string& sys_path);
  void change_lock(const std::string& sys_path, bool lock);

  void park(std::string_view action, const std::string& sys_path);
  void on_authentication_status(std::string_view status);
  void on_communication_status(std::string_view status);
  // Ends both subscriptions and hands out every parked request, in order.
  std::deque<std::pair<std::string_view, std::string>> take_parked_requests();
  // Called with parked_mutex_ held.
  void unsubscribe_locked();
  void post_failure_notification(std::string_view action, const std::string& sys_path, std::string_view reason) const;

  ContextMenuBehaviorOptions options_;
  std::unique_ptr<QuarnServerAPI> api_;

  mutable RankedMutex parked_mutex_{LockLevel::leaf};
  std::deque<std::pair<std::string_view, std::string>> parked_;
  bool subscribed_ = false;
  Subscription authentication_subscription_;
  Subscription communication_subscription_;
};

}  // namespace quarn::ui
