/*
 * Words a folder removal's outcome as a single line of text.
 */
#include "sync/fs_sync_api/remove_folder_notification.h"

#include <fmt/format.h>

namespace quarn {

std::string RemoveFolderNotification::to_string() const {
  std::string_view verb = unsync_ ? "unsynced" : "deleted";
  // The reason alone decides the wording, so a failure posted without one reads as success;
  // `click_unsync_` is not shown.
  if (failure_reason_.empty()) return fmt::format("{}({} was {})", class_name, folder_name_, verb);
  return fmt::format("{}({} was not {}: {})", class_name, folder_name_, verb, failure_reason_);
}

}  // namespace quarn
