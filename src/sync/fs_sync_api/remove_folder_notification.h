// The announcement of a folder removal on the service: after the cloud side deleted or unsynced a
// folder whose local copy was deleted, and after an Unsync chosen from the file manager's context
// menu. The desktop alerts show it.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "util/notification.h"

namespace quarn {

class RemoveFolderNotification final : public NotificationType<RemoveFolderNotification> {
 public:
  static constexpr std::string_view class_name = "RemoveFolderNotification";

  // `unsync`: the folder was unsynced rather than deleted; `failure_reason`: why the removal failed
  // (a SyncFailureReason or context-menu reason), empty on success; `click_unsync`: the unsync came
  // from the context menu rather than a local delete.
  explicit RemoveFolderNotification(std::string folder_name, bool unsync = false, std::string failure_reason = {},
                                    bool click_unsync = false)
      : folder_name_(std::move(folder_name)),
        unsync_(unsync),
        failure_reason_(std::move(failure_reason)),
        click_unsync_(click_unsync) {}

  const std::string& folder_name() const { return folder_name_; }
  bool unsync() const { return unsync_; }
  const std::string& failure_reason() const { return failure_reason_; }
  bool click_unsync() const { return click_unsync_; }

  auto fields() const { return std::tie(folder_name_, unsync_, failure_reason_, click_unsync_); }
  // "RemoveFolderNotification(Photos was unsynced)", "... was not deleted: NETWORK_COMMUNICATION_ERROR".
  std::string to_string() const override;

 private:
  std::string folder_name_;
  bool unsync_;
  std::string failure_reason_;
  bool click_unsync_;
};

}  // namespace quarn
