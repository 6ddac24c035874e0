/*
 * Sorts status texts into those that pause work and those that resume it, and builds the two
 * notifications that carry them. Both constructors turn the caller's text into a member of their
 * enumeration, and both `to_string` methods extend the text of the base class.
 */
#include "util/status_change_notifications.h"

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"

namespace quarn {

// Takes texts of both enumerations. A text that belongs to neither is false here and in
// `should_resume_on_status`, so it calls for no action.
bool should_pause_on_status(std::string_view status) {
  return status == AuthenticationStatus::AUTH_FAILED || status == CommunicationStatus::OFFLINE;
}

bool should_resume_on_status(std::string_view status) {
  return status == AuthenticationStatus::AUTH_READY || status == CommunicationStatus::ONLINE;
}

AuthenticationStatusChangedNotification::AuthenticationStatusChangedNotification(std::string fs_adapter_id,
                                                                                 std::string_view status,
                                                                                 std::string access_token)
    : fs_adapter_id_(std::move(fs_adapter_id)), access_token_(std::move(access_token)) {
  // The check comes before the lookup because the result is dereferenced without a further test.
  quarn_assert(enum_contains<AuthenticationStatus>(status), "{} is not an AuthenticationStatus", status);
  status_ = *enum_from_name<AuthenticationStatus>(status);
}

std::string AuthenticationStatusChangedNotification::to_string() const {
  return fmt::format("{}(fs_adapter_id: {}, status: {}, access_token: {})", Notification::to_string(), fs_adapter_id_,
                     status_, access_token_.empty() ? "none" : "present");
}

CommunicationStatusChangedNotification::CommunicationStatusChangedNotification(std::string fs_adapter_id,
                                                                               std::string_view status)
    : fs_adapter_id_(std::move(fs_adapter_id)) {
  quarn_assert(enum_contains<CommunicationStatus>(status), "{} is not a CommunicationStatus", status);
  // Keeps the enumeration's value, not the caller's view, whose buffer may be gone while the
  // notification is still in use.
  status_ = *enum_from_name<CommunicationStatus>(status);
}

std::string CommunicationStatusChangedNotification::to_string() const {
  return fmt::format("{}(fs_adapter_id: {}, status: {})", Notification::to_string(), fs_adapter_id_, status_);
}

}  // namespace quarn
