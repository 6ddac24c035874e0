/*
 * Turns sync statuses and failure reasons into the terms shown for an item, and builds the
 * notification for a refused change. Unknown input is refused with an exception instead of being
 * given a default, so a new status or failure reason needs its entry here before it can be looked
 * up.
 */
#include "sync/core/item_status_reason.h"

#include "desktop_utils/errors.h"

namespace quarn {

namespace {
using FR = std::string_view;
using R = ItemStatusReason;
}  // namespace

std::string_view human_readable_item_sync_status(int item_sync_status) {
  switch (item_sync_status) {
    case ItemSyncStatus::SYNCED:
      return "Synced";
    case ItemSyncStatus::PENDING:
      return "Pending";
    case ItemSyncStatus::PROBLEM:
      return "Problem";
    case ItemSyncStatus::IGNORED:
      return "Ignored";
    default:
      throw ValueError(fmt::format("{} is not an ItemSyncStatus", item_sync_status));
  }
}

// Several failures share one reason: COMMUNICATION_ERROR, TRANSIENT_ERROR and BAD_REQUEST_ERROR
// become NETWORK_ERROR, and a name that is too long or not valid becomes UNSUPPORTED_NAME, so the
// mapping cannot be reversed. The row count is part of the array's type and is repeated in the
// header: a new row needs both numbers raised, while removing a row without lowering them would
// still compile and leave a blank pair at the end.
const std::array<FailureReasonToStatusReason, 38> FAILURE_REASON_TO_STATUS_REASON = {{
    {FR("ACCESS_EXCEPTION_EKM"), R::ACCESS_EXCEPTION_EKM},
    {FR("AUTHENTICATION_ERROR"), R::AUTHENTICATION_ERROR},
    {FR("BAD_DIGEST"), R::BAD_DIGEST},
    {FR("BAD_REQUEST_ERROR"), R::NETWORK_ERROR},
    {FR("CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE"), R::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE},
    {FR("COMMUNICATION_ERROR"), R::NETWORK_ERROR},
    {FR("FOLDER_NOT_EMPTY"), R::FOLDER_NOT_EMPTY},
    {FR("FORBIDDEN_BY_PALISOR_POLICY"), R::FORBIDDEN_BY_PALISOR_POLICY},
    {FR("FORBIDDEN_BY_UNKNOWN_POLICY"), R::FORBIDDEN_BY_UNKNOWN_POLICY},
    {FR("ITEM_DELETED"), R::ITEM_DELETED},
    {FR("ITEM_NOT_FOUND"), R::ITEM_NOT_FOUND},
    {FR("ITEM_NAME_IN_USE"), R::ITEM_NAME_IN_USE},
    {FR("ITEM_NAME_NOT_VALID"), R::UNSUPPORTED_NAME},
    {FR("ITEM_NAME_TOO_LONG"), R::UNSUPPORTED_NAME},
    {FR("ITEM_LOCKED"), R::ITEM_LOCKED},
    {FR("ITEM_LOCKED_AGAINST_DOWNLOADS"), R::ITEM_LOCKED_AGAINST_DOWNLOADS},
    {FR("ITEM_TOO_LARGE"), R::TOO_LARGE},
    {FR("LEGACY_PACKAGE_DOWNLOAD_DISABLED"), R::LEGACY_PACKAGE_DOWNLOAD_DISABLED},
    {FR("NONE"), R::SYNCABLE},
    {FR("NOT_IMPLEMENTED"), R::PROBLEM},
    {FR("OPPOSITE_ITEM_NOT_FOUND"), R::PERMISSION_ERROR},
    {FR("OPPOSITE_ITEM_DELETED"), R::PERMISSION_ERROR},
    {FR("PACKAGE_DOWNLOAD_DISABLED"), R::PACKAGE_DOWNLOAD_DISABLED},
    {FR("PARENT_ITEM_UNSYNCED"), R::PARENT_ITEM_UNSYNCED},
    {FR("PARENT_ITEM_DELETED"), R::PARENT_ITEM_DELETED},
    {FR("PERMISSION_ERROR"), R::PERMISSION_ERROR},
    {FR("POSTPONE_ON_MIGRATION"), R::POSTPONE_ON_MIGRATION},
    {FR("QUOTA_EXCEEDED"), R::QUOTA_EXCEEDED},
    {FR("RATE_LIMIT"), R::RATE_LIMIT},
    {FR("RETRY_AFTER"), R::RETRY_AFTER},
    {FR("SYNC_TEMP_FOLDER_CREATE_FAILURE"), R::SYNC_TEMP_FOLDER_CREATE_FAILURE},
    {FR("TERMS_OF_SERVICE_REQUIRED"), R::TERMS_OF_SERVICE_REQUIRED},
    {FR("TRANSIENT_ERROR"), R::NETWORK_ERROR},
    {FR("TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED"), R::TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED},
    {FR("TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED"), R::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED},
    {FR("UNEXPECTED_ERROR"), R::UNEXPECTED_ERROR},
    {FR("VERSION_MISMATCH"), R::VERSION_MISMATCH},
    {FR("DEPENDENCY_FAILED"), R::DEPENDENCY_FAILED},
}};

// Scans the table in order, so the first row would win if a failure reason were listed twice. The
// returned view comes from the table and does not depend on the argument's lifetime.
std::string_view status_reason_for_failure_reason(std::string_view failure_reason) {
  for (const auto& row : FAILURE_REASON_TO_STATUS_REASON) {
    if (row.failure_reason == failure_reason) return row.item_status_reason;
  }
  throw KeyError(fmt::format("No item status reason for the failure reason {}", failure_reason));
}

PermissionDeniedNotification::PermissionDeniedNotification(std::string_view problem_action, std::string old_name,
                                                           std::string new_name, std::string parent_folder_name)
    : problem_action_(problem_action),
      old_name_(std::move(old_name)),
      new_name_(std::move(new_name)),
      parent_folder_name_(std::move(parent_folder_name)) {
  // Compares by text, so a caller may pass a string of its own with a member's spelling. The view
  // of it taken in the initializer list is replaced on a match; without one the constructor throws
  // and no object remains.
  for (std::string_view member : enum_values<ProblemAction>()) {
    if (member == problem_action) {
      problem_action_ = member;  // the constant, so that the view never dangles
      return;
    }
  }
  throw ValueError(fmt::format("{} is not a ProblemAction", problem_action));
}

// The slash stands between the old and the new name and is not a path separator; the last name is
// the parent folder's.
std::string PermissionDeniedNotification::to_string() const {
  return fmt::format("{}(permission denied for {} of {}/{} in {})", Notification::to_string(), problem_action_,
                     old_name_, new_name_, parent_folder_name_);
}

}  // namespace quarn
