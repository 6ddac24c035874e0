// The vocabulary of why an item does not sync, and of its sync status.
//
// - `ItemStatusReason`: the reason shown for an item's status (value = name). The failure reasons
//   of events map onto them through `FAILURE_REASON_TO_STATUS_REASON`; the syncability rules give
//   HIDDEN_ITEM, LINK_OR_ALIAS, SYSTEM_ITEM, TEMPORARY_ITEM, UNSUPPORTED_NAME, UNSUPPORTED_TYPE and
//   WEB_ONLY_DOCUMENT.
// - `ItemSyncStatus`: SYNCED 0, PENDING 1, PROBLEM 2, IGNORED 3, the integers the shell's overlay
//   components and the item-status table use.
// - `PermissionDeniedNotification`: a change that the user may not make, for the desktop alerts.
// Constants and values; any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

struct ItemStatusReason {
  QUARN_ENUM_MEMBERS(std::string_view, IGNORED, PROBLEM, SYNCABLE, ACCESS_EXCEPTION_EKM,
                     CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE, FOLDER_NOT_EMPTY, ITEM_DELETED, ITEM_LOCKED,
                     ITEM_LOCKED_AGAINST_DOWNLOADS, ITEM_NAME_IN_USE, FORBIDDEN_BY_PALISOR_POLICY,
                     FORBIDDEN_BY_UNKNOWN_POLICY, LEGACY_PACKAGE_DOWNLOAD_DISABLED, NETWORK_ERROR,
                     PACKAGE_DOWNLOAD_DISABLED, PARENT_ITEM_UNSYNCED, PARENT_ITEM_DELETED, PERMISSION_ERROR,
                     QUOTA_EXCEEDED, RATE_LIMIT, RETRY_AFTER, SYNC_TEMP_FOLDER_CREATE_FAILURE, TOO_LARGE,
                     TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED, TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED, UNKNOWN,
                     UNSUPPORTED_NAME, UNSUPPORTED_TYPE, WEB_ONLY_DOCUMENT, DEPENDENCY_FAILED, ITEM_NOT_FOUND,
                     VERSION_MISMATCH, BAD_DIGEST, AUTHENTICATION_ERROR, UNEXPECTED_ERROR, POSTPONE_ON_MIGRATION,
                     TERMS_OF_SERVICE_REQUIRED, HIDDEN_ITEM, LINK_OR_ALIAS, SYSTEM_ITEM, TEMPORARY_ITEM)
};

struct ItemSyncStatus {
  QUARN_ENUM_MEMBERS(int, (SYNCED, 0), (PENDING, 1), (PROBLEM, 2), (IGNORED, 3))
};

// "Synced", "Pending", "Problem", "Ignored"; any other value is refused with `ValueError`.
std::string_view human_readable_item_sync_status(int item_sync_status);

// Failure reason -> item status reason, for every `SyncFailureReason` but USER_CONSENT_REQUIRED
// (whose events never end FAILED).
struct FailureReasonToStatusReason {
  std::string_view failure_reason;
  std::string_view item_status_reason;
};
extern const std::array<FailureReasonToStatusReason, 38> FAILURE_REASON_TO_STATUS_REASON;

// The item status reason of a failure reason; a reason without a row raises `KeyError`.
std::string_view status_reason_for_failure_reason(std::string_view failure_reason);

// The change that was refused, as the alert names it.
struct ProblemAction {
  QUARN_ENUM_MEMBERS(std::string_view, CREATE, RENAME, DELETE, EDIT, MOVE)
};

class PermissionDeniedNotification final : public NotificationType<PermissionDeniedNotification> {
 public:
  static constexpr std::string_view class_name = "PermissionDeniedNotification";

  PermissionDeniedNotification(std::string_view problem_action, std::string old_name, std::string new_name,
                               std::string parent_folder_name);

  std::string_view problem_action() const { return problem_action_; }
  const std::string& old_name() const { return old_name_; }
  const std::string& new_name() const { return new_name_; }
  const std::string& parent_folder_name() const { return parent_folder_name_; }

  auto fields() const { return std::tie(problem_action_, old_name_, new_name_, parent_folder_name_); }
  // "PermissionDeniedNotification(permission denied for RENAME of a/b in c)".
  std::string to_string() const override;

 private:
  std::string_view problem_action_;
  std::string old_name_;
  std::string new_name_;
  std::string parent_folder_name_;
};

}  // namespace quarn
