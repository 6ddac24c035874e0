/*
 * Builds the one-line texts of the two context-menu outcome notifications; a lock or unlock with
 * an empty failure reason reads as "succeeded".
 */
#include "app/ui/context_menu_notifications.h"

#include <fmt/format.h>

namespace quarn::ui {

std::string ShareQuarnLinkCompletedNotification::to_string() const {
  return fmt::format("{}({}: {})", class_name, filename_, reason_);
}

std::string LockUnlockNotification::to_string() const {
  return fmt::format("{}({} of {}: {})", class_name, locked_ ? "lock" : "unlock", item_name_,
                     failure_reason_.empty() ? std::string("succeeded") : failure_reason_);
}

}  // namespace quarn::ui
