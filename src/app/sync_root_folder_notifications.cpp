/*
 * Builds the log text of the folder notifications and checks the backup reason when one is
 * constructed.
 */
#include "app/sync_root_folder_notifications.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

std::string SyncRootFolderGenericFSErrorNotification::to_string() const {
  // name() and not class_name: the permission-error classes inherit this method, and class_name
  // here would be the generic class's.
  return fmt::format("{}({})", name(), error_text_);
}

SyncFolderBackedUpNotification::SyncFolderBackedUpNotification(std::string backed_up_folder_path,
                                                               std::string_view reason)
    : backed_up_folder_path_(std::move(backed_up_folder_path)) {
  auto member = enum_from_name<SyncFolderBackupReason>(reason);
  quarn_verify<ValueError>()(member.has_value(), "{} is not a SyncFolderBackupReason", reason);
  // Keeps the enum's own member, since reason_ is only a view and the argument's text may not
  // outlive the notification.
  reason_ = *member;
}

std::string SyncFolderBackedUpNotification::to_string() const {
  return fmt::format("{}(Backup of the sync root folder created at {}. Reason: {})", class_name,
                     backed_up_folder_path_, reason_);
}

}  // namespace quarn
