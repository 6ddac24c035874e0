/*
 * Resolves the action's text to a ResolutionAction member once, at construction, so every
 * notification that exists carries a valid action and its text form needs no check.
 */
#include "sync/core/conflict_fs_change_notification.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

ConflictFSChangeNotification::ConflictFSChangeNotification(std::string old_name, std::string new_name,
                                                           std::string_view resolution_action)
    : old_name_(std::move(old_name)), new_name_(std::move(new_name)) {
  auto member = enum_from_name<ResolutionAction>(resolution_action);
  quarn_verify<ValueError>()(member.has_value(), "{} is not a ResolutionAction", resolution_action);
  // Stores the matched member, not the argument, which is only a view of text the caller may free
  // before the notification is read.
  resolution_action_ = *member;
}

std::string ConflictFSChangeNotification::to_string() const {
  return fmt::format("{}(conflict {} of {} to {})", class_name, resolution_action_, old_name_, new_name_);
}

}  // namespace quarn
