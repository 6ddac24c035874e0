/*
 * Forms the notification's text from the base class's text plus the page's item count.
 */
#include "sync/scanner/quarn/gen4/quarn_gat_received_notification.h"

#include <fmt/format.h>

namespace quarn {

std::string QuarnGATReceivedNotification::to_string() const {
  return fmt::format("{} with {} items", Notification::to_string(), number_of_items_);
}

}  // namespace quarn
