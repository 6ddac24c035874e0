// The file manager's context menu for one item inside the sync folder: which entries to add (from
// what the engine knows of the item and whether syncing is stopped), and running the entry the
// user clicked on a "ContextMenu-<identifier>" worker (the actions are ContextMenuBehavior's).
//
// `ContextMenuService` holds the platform-neutral logic; `SocketContextMenuService` hosts it for the
// file manager's extension on the per-user socket "shellmenu.sock" (see ShellSocketHost and the
// protocol in README.md): "get_menu" {"paths": [...]} answers {"menu": <menu> or null}, "perform"
// {"paths": [...], "identifier": "..."} answers {"performed": true/false}.
//
// Every menu has the frame TOP_SEPARATOR, the entry titled `client.app_name` (QUARN_SUBMENU) whose
// submenu holds the items, BOTTOM_SEPARATOR. Only a selection of exactly one path strictly inside
// the sync folder (resolved, compared byte for byte) gets a menu. The state-changing item (Unsync,
// Lock File or Unlock File) is disabled with the tooltip "Sync is stopped!" while the application
// status is LOGGED_OUT, ERROR, OFFLINE, PAUSED or SETUP. A click runs only an item that the menu of
// the same selection holds, enabled, now: a stale or forged identifier runs nothing.
//
// Built once (by the UI manager), before any user signs in; started when a user has signed in (the
// host is made once the sync framework is initialised); stopped first when the application quits.
// A host that cannot be made is logged and the program goes on without the context menu.
//
// Threads: menu and perform requests come from the host's thread, status notifications from the
// posting thread. `status_mutex_` (a leaf) guards the stopped flag and the building and conversion
// of each menu; the tracker is asked before it is taken. `host_mutex_` makes creating and closing
// the host exclusive; the host's thread never takes it. The cached tracker is set once, under
// `cache_mutex_` (a leaf, never held with the status lock).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_items_info_provider.h"
#include "app/ui/context_menu_behavior.h"
#include "app/ui/framework_dependent_service.h"
#include "app/ui/menu.h"
#include "desktop_utils/enum.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {
class IconOverlayProvider;
class ItemStatusTracker;
}  // namespace quarn

namespace quarn::ui {

class ShellSocketHost;

QUARN_ENUM(ContextMenuItemIdentifiers, std::string_view, QUARN_SUBMENU, VIEW_ON_QUARN, COPY_SHARED_LINK,
           EMAIL_SHARED_LINK, TOP_SEPARATOR, BOTTOM_SEPARATOR, IGNORED_FILE_MESSAGE, PROBLEM_FILE_MESSAGE, UNSYNC, LOCK,
           UNLOCK);

struct ShellServiceDependencies {
  std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider;
  std::function<bool()> get_sync_framework_initialized;
  // The engine's overlay provider; asked only once the framework is initialised.
  std::function<const IconOverlayProvider*()> get_icon_overlay_provider;
  // The engine's item status tracker; none: the shared instance, when there is one.
  std::function<const ItemStatusTracker*()> get_item_status_tracker = {};
};

class ContextMenuService : public FrameworkDependentService {
 public:
  static constexpr std::string_view kSyncStoppedTooltip = "Sync is stopped!";

  // `behavior`: the actions; none: one built with the items info provider and the process's session.
  explicit ContextMenuService(ShellServiceDependencies dependencies,
                              std::shared_ptr<ContextMenuBehavior> behavior = nullptr);
  ~ContextMenuService() override;

  virtual void start_service() {}
  virtual void stop_service() {}

  // The menu for the selection, or null.
  std::shared_ptr<Menu> get_menu_for_selected_items(const std::vector<std::string>& selected_paths);
  // The same menu in its wire form (null for none), built and converted under the status lock.
  nlohmann::json get_menu_json_for_selected_items(const std::vector<std::string>& selected_paths);
  // Starts the action of `action_id` for the selection on a "ContextMenu-<id>" worker; false (and
  // nothing runs) when the selection does not qualify or its menu holds no enabled item of that id.
  bool perform_sync_action(const std::vector<std::string>& selected_paths, std::string_view action_id);
  // The provider's overlay for the path; NoOverlay while there is none.
  int get_icon_overlay_for_item(const std::string& sys_path);

  bool sync_stopped() const;
  const std::shared_ptr<ContextMenuBehavior>& behavior() const { return behavior_; }

 private:
  struct Answer;  // what the status lock is needed for
  Answer answer_for(const std::vector<std::string>& selected_paths);
  std::shared_ptr<Menu> build_menu(const Answer& answer) const;
  const ItemStatusTracker* item_status_tracker();

  ShellServiceDependencies dependencies_;
  std::shared_ptr<ContextMenuBehavior> behavior_;
  FrameworkOverlaySource overlays_;

  std::shared_ptr<StandardMenuItem> copy_link_;
  std::shared_ptr<StandardMenuItem> email_link_;
  std::shared_ptr<StandardMenuItem> view_on_;
  std::shared_ptr<StandardMenuItem> unsync_;
  std::shared_ptr<StandardMenuItem> lock_;
  std::shared_ptr<StandardMenuItem> unlock_;
  std::shared_ptr<Menu> ignored_menu_;
  std::shared_ptr<Menu> problem_menu_;

  mutable RankedMutex status_mutex_{LockLevel::leaf};
  bool sync_stopped_ = false;
  Subscription status_subscription_;

  RankedMutex cache_mutex_{LockLevel::leaf};
  const ItemStatusTracker* item_status_tracker_ = nullptr;
};

// A menu in its wire form: a list of {"type": "separator"|"item", "identifier", "title", and for an
// item "enabled", "tooltip" and, with a submenu, "children"}.
nlohmann::json menu_to_json(const Menu& menu);

struct SocketServiceOptions {
  // None: "<user runtime folder>/<the service's socket name>".
  std::optional<std::filesystem::path> socket_path;
  std::chrono::milliseconds health_check_interval{1000};
};

class SocketContextMenuService final : public ContextMenuService {
 public:
  static constexpr std::string_view kSocketName = "shellmenu.sock";

  explicit SocketContextMenuService(ShellServiceDependencies dependencies,
                                    std::shared_ptr<ContextMenuBehavior> behavior = nullptr,
                                    SocketServiceOptions options = {});
  ~SocketContextMenuService() override;

  void start_service() override;
  void stop_service() override;
  bool is_hosting() const;
  std::filesystem::path socket_path() const;

 private:
  void create_and_host();
  nlohmann::json handle(const nlohmann::json& request);

  SocketServiceOptions options_;
  mutable RankedMutex host_mutex_{LockLevel::shell_service_host};
  std::unique_ptr<ShellSocketHost> host_;
  bool host_created_ = false;
};

// The text paths of a request's "paths" (ShellRequestError when it is not a list of texts).
std::vector<std::string> request_paths(const nlohmann::json& request, std::string_view key = "paths");
// The text of a request's field (ShellRequestError when it is missing or not a text).
std::string request_text(const nlohmann::json& request, std::string_view key);

}  // namespace quarn::ui
