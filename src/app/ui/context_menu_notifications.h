// What the file manager's context-menu actions announce when they end: the outcome of copying or
// mailing an item's shared link, and of locking or unlocking a file. The desktop alerts show them.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn::ui {

// Why a context-menu action ended as it did (values equal the names).
QUARN_ENUM(ContextMenuNotificationReason, std::string_view, SUCCESS, INVALID_API_RESPONSE,
           NETWORK_COMMUNICATION_ERROR, APPARENTLY_NOT_YET_SYNCED, PROBLEM_OR_HIDDEN_ITEM, UNKNOWN);

// A Copy Link ended (success or failure), or an Email Link failed. `reason` is a
// ContextMenuNotificationReason; none given is UNKNOWN.
class ShareQuarnLinkCompletedNotification final : public NotificationType<ShareQuarnLinkCompletedNotification> {
 public:
  static constexpr std::string_view class_name = "ShareQuarnLinkCompletedNotification";
  explicit ShareQuarnLinkCompletedNotification(std::string filename,
                                               std::string reason = std::string(ContextMenuNotificationReason::UNKNOWN))
      : filename_(std::move(filename)), reason_(std::move(reason)) {}

  const std::string& filename() const { return filename_; }
  const std::string& reason() const { return reason_; }
  auto fields() const { return std::tie(filename_, reason_); }
  // "ShareQuarnLinkCompletedNotification(Report.pdf: SUCCESS)".
  std::string to_string() const override;

 private:
  std::string filename_;
  std::string reason_;
};

// A lock (`locked` true) or unlock ended; `failure_reason` is a ContextMenuNotificationReason, empty
// on success.
class LockUnlockNotification final : public NotificationType<LockUnlockNotification> {
 public:
  static constexpr std::string_view class_name = "LockUnlockNotification";
  explicit LockUnlockNotification(std::string item_name, bool locked = true, std::string failure_reason = {})
      : item_name_(std::move(item_name)), locked_(locked), failure_reason_(std::move(failure_reason)) {}

  const std::string& item_name() const { return item_name_; }
  bool locked() const { return locked_; }
  const std::string& failure_reason() const { return failure_reason_; }
  auto fields() const { return std::tie(item_name_, locked_, failure_reason_); }
  // "LockUnlockNotification(lock of Report.pdf: NETWORK_COMMUNICATION_ERROR)", "...: succeeded)".
  std::string to_string() const override;

 private:
  std::string item_name_;
  bool locked_;
  std::string failure_reason_;
};

}  // namespace quarn::ui
