#include "app/sync_framework_status_notification.h"

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

// The enumeration's own copy of the text, so that the notification never refers to a caller's
// buffer.
std::string_view member_of_framework_status_values(std::string_view status) {
  for (std::string_view member : enum_values<SyncFrameworkStatusValue>())
    if (member == status) return member;
  return {};
}

}  // namespace

SyncFrameworkStatusNotification::SyncFrameworkStatusNotification(std::string_view framework_status)
    : framework_status_(member_of_framework_status_values(framework_status)) {
  quarn_assert_in(framework_status, enum_values<SyncFrameworkStatusValue>());
}

std::string SyncFrameworkStatusNotification::to_string() const {
  return fmt::format("{}(framework status {})", class_name, framework_status_);
}

}  // namespace quarn
