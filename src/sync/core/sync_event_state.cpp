/*
 * Checks, moves and prints the states of a sync event. Both ways of making a state first turn the
 * caller's text into an enum member, so the views kept inside do not depend on the life of that
 * text. The transition check looks at the plain state alone, while the text form also shows a
 * carried reason and side.
 */
#include "sync/core/sync_event_state.h"

#include <array>
#include <utility>

#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

using S = SyncEventState;

struct Transitions {
  std::string_view from;
  std::array<std::string_view, 4> to;  // empty entries unused
};

// No state lists itself, so a change to the same plain state is refused, and SUCCEEDED is final.
// An event in UNPROCESSED_FOR_RETRY has to pass through UNPROCESSED before it can be IN_PROCESS.
constexpr std::array<Transitions, 6> kTransitions = {{
    {S::NONE, {S::UNPROCESSED, S::FAILED}},
    {S::UNPROCESSED, {S::IN_PROCESS, S::NONE, S::FAILED}},
    {S::UNPROCESSED_FOR_RETRY, {S::UNPROCESSED, S::NONE, S::FAILED}},
    {S::IN_PROCESS, {S::UNPROCESSED, S::UNPROCESSED_FOR_RETRY, S::SUCCEEDED, S::FAILED}},
    {S::SUCCEEDED, {}},
    {S::FAILED, {S::NONE, S::UNPROCESSED}},
}};

}  // namespace

SyncEventState::SyncEventState(std::string_view plain_state) {
  auto name = enum_name<SyncEventState>(plain_state);
  quarn_assert(name.has_value(), "{} is not a sync event state", plain_state);
  plain_ = *name;  // the member's own static text
}

SyncEventState SyncEventState::initialize_with_reason_and_failure_fs_name(const SyncEventState& state,
                                                                          std::string_view reason,
                                                                          std::string failure_fs_name) {
  auto member = enum_name<SyncFailureReason>(reason);
  quarn_assert(member.has_value(), "{} is not a sync failure reason", reason);
  SyncEventState carrying(state.plain_);
  carrying.carries_ = true;
  carrying.reason_ = *enum_from_name<SyncFailureReason>(*member);
  carrying.failure_fs_name_ = std::move(failure_fs_name);
  return carrying;
}

// The flag decides, not the reason: a state made with the default reason gives NONE here, not an
// empty optional.
std::optional<std::string_view> SyncEventState::get_failure_reason(const SyncEventState& state) {
  if (!state.carries_) return std::nullopt;
  return state.reason_;
}

bool SyncEventState::allows_transition_to(const SyncEventState& new_state) const {
  for (const auto& entry : kTransitions) {
    if (entry.from != plain_) continue;
    for (std::string_view to : entry.to) {
      if (!to.empty() && to == new_state.plain_) return true;
    }
    return false;
  }
  return false;
}

// FAILED with reason NONE and side Local gives FAILED(Local). With neither set, a carrying state
// prints like a plain one, although `==` tells them apart.
std::string SyncEventState::to_string() const {
  std::string text(plain_);
  const bool has_reason = carries_ && reason_ != SyncFailureReason::NONE;
  const bool has_side = carries_ && !failure_fs_name_.empty();
  if (has_reason && has_side) return fmt::format("{}({}, {})", text, reason_, failure_fs_name_);
  if (has_reason) return fmt::format("{}({})", text, reason_);
  if (has_side) return fmt::format("{}({})", text, failure_fs_name_);
  return text;
}

}  // namespace quarn
