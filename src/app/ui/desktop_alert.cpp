/*
 * Checks an alert's type and action, given as text, against their enumerations at construction,
 * and renders the finished value as one log line.
 */
#include "app/ui/desktop_alert.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn::ui {

DesktopAlert::DesktopAlert(std::string title, std::string description, std::string_view alert_type,
                           std::string_view action)
    : title_(std::move(title)), description_(std::move(description)) {
  auto type_member = enum_from_name<DesktopAlertType>(alert_type);
  quarn_assert(type_member.has_value(), "{} is not a DesktopAlertType", alert_type);
  auto action_member = enum_from_name<DesktopAlertAction>(action);
  quarn_assert(action_member.has_value(), "{} is not a DesktopAlertAction", action);
  // Stores the member that was looked up rather than the argument, whose characters need not
  // outlive the call.
  alert_type_ = *type_member;
  action_ = *action_member;
  // MODAL with SHUTDOWN passes, and so does STICKY with NONE; STICKY with SHUTDOWN throws.
  quarn_verify<NotImplementedError>()(action_ == DesktopAlertAction::NONE || alert_type_ == DesktopAlertType::MODAL,
                                      "Only a MODAL alert may carry an action; {} with {}", alert_type_, action_);
}

// `name()` is virtual, so the line starts with the derived alert's class name.
std::string DesktopAlert::to_string() const {
  return fmt::format("{}: title {}, description {}, alert type {}, action {}", name(), title_, description_,
                     alert_type_, action_);
}

}  // namespace quarn::ui
