/*
 * Holds a list of on/off flags by status, and a notification that pairs a copy of it with one
 * current status. SETUP is the special case throughout: it is the answer when no flag is set, and
 * it is judged by the current status instead of by a flag.
 */
#include "util/sync_app_status_notification.h"

#include "desktop_utils/quarn_assert.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace quarn {

// No value means that the status has no flag at all, which differs from a flag that is off.
std::optional<bool> SyncAppStatusDetail::flag(std::string_view status) const {
  auto found = std::find_if(flags_.begin(), flags_.end(), [&](const Entry& e) { return e.first == status; });
  if (found == flags_.end()) return std::nullopt;
  return found->second;
}

void SyncAppStatusDetail::set_flag(std::string_view status, bool value) {
  auto found = std::find_if(flags_.begin(), flags_.end(), [&](const Entry& e) { return e.first == status; });
  quarn_assert(found != flags_.end(), "{} has no status flag", status);
  found->second = value;
}

std::vector<bool> SyncAppStatusDetail::flag_values() const {
  std::vector<bool> values;
  for (const auto& [status, value] : flags_) values.push_back(value);
  return values;
}

// The order of `flags_` is the priority: with the values false, true, true the second status is
// returned.
std::string_view SyncAppStatusDetail::first_set_status() const {
  for (const auto& [status, value] : flags_)
    if (value) return status;
  return SyncAppStatusValue::SETUP;
}

namespace {

// The enumeration's own copy of a status text, so that the notification never refers to a
// caller's buffer.
std::string_view member_of_status_values(std::string_view status) {
  for (std::string_view member : enum_values<SyncAppStatusValue>())
    if (member == status) return member;
  return {};
}

}  // namespace

SyncAppStatusNotification::SyncAppStatusNotification(SyncAppStatusDetail status_detail,
                                                     std::string_view current_status)
    : status_detail_(status_detail), current_status_(member_of_status_values(current_status)) {
  // The member was looked up before this check and is empty for an unknown text, so the check uses
  // the caller's text. The next one also rejects a status without a flag, which `value_or` treats
  // as off.
  quarn_assert_in(current_status, enum_values<SyncAppStatusValue>());
  if (current_status_ != SyncAppStatusValue::SETUP)
    quarn_assert_equal(true, status_detail_.flag(current_status_).value_or(false),
                       "the flag of the current status {} must be set", current_status_);
}

bool SyncAppStatusNotification::status_has(std::string_view status) const {
  quarn_assert_in(status, enum_values<SyncAppStatusValue>());
  // Other statuses may hold without being current: with two flags set, both give true, though only
  // one is the current status.
  if (status == SyncAppStatusValue::SETUP) return current_status_ == SyncAppStatusValue::SETUP;
  return status_detail_.flag(status).value_or(false);
}

std::string SyncAppStatusNotification::to_string() const {
  return fmt::format("{}(Current Status {}, Status Detail [{}])", class_name, current_status_,
                     fmt::join(status_detail_.flag_values(), ", "));
}

}  // namespace quarn
