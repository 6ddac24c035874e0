/*
 * Renders the application-wide notifications as text, class name first and details in brackets, so
 * an update's shutdown request reads "RequestSyncShutdownNotification(due_to_auto_update: true)".
 */
#include "app/sync_app_notification.h"

#include <fmt/format.h>

namespace quarn {

std::string ProblemFilesRetryAllNotification::to_string() const {
  return fmt::format("{}(Problem Files Retry All)", class_name);
}

std::string RequestSyncShutdownNotification::to_string() const {
  return fmt::format("{}(due_to_auto_update: {})", class_name, due_to_auto_update_);
}

std::string OSEndOfLifeNotification::to_string() const {
  return fmt::format("{}(OS {} will be EOLed at {})", class_name, os_name_, eol_date_);
}

}  // namespace quarn
