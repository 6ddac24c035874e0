// The state of a sync event in its queue (value = name as text), optionally carrying the reason of a
// failure and the display name of the side where it happened ("Local", "Quarn").
//
// A state compares two ways, and code says which it means:
// - `is(plain)` / `same_state(other)`: the same plain state whatever it carries. The transition
//   table and every "is it failed" test use this.
// - `==`: full equality, reason and side included. "Did anything change" uses this.
// Comparing a state with a plain member by `==` does not compile, so that neither meaning is taken
// by accident: write `state.is(SyncEventState::FAILED)`.
//
// Text form: the name, followed, when the reason is not NONE or a side is set, by "({})" holding
// those that are set joined by ", ": FAILED(ITEM_DELETED, Local). Values; any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "sync/core/sync_failure_reason.h"

namespace quarn {

class SyncEventState {
 public:
  QUARN_ENUM_MEMBERS(std::string_view, NONE, UNPROCESSED, UNPROCESSED_FOR_RETRY, IN_PROCESS, SUCCEEDED, FAILED)

  // A plain state; a text that is no member fails an assertion.
  SyncEventState(std::string_view plain_state = NONE);  // NOLINT: a plain member converts implicitly

  // The carrying value on the plain base of `state` (a state that already carries a reason gives
  // its plain base, so reasons never pile up).
  static SyncEventState initialize_with_reason_and_failure_fs_name(const SyncEventState& state,
                                                                   std::string_view reason = SyncFailureReason::NONE,
                                                                   std::string failure_fs_name = {});
  // The carried reason, or none for a plain state.
  static std::optional<std::string_view> get_failure_reason(const SyncEventState& state);

  // The plain state's name.
  std::string_view plain() const { return plain_; }
  bool is(std::string_view plain_state) const { return plain_ == plain_state; }
  bool same_state(const SyncEventState& other) const { return plain_ == other.plain_; }
  bool carries_reason() const { return carries_; }
  // The carried reason (NONE for a plain state) and side name (empty when not set).
  std::string_view reason() const { return reason_; }
  const std::string& failure_fs_name() const { return failure_fs_name_; }

  // Whether the transition table allows a change from this state to `new_state`.
  bool allows_transition_to(const SyncEventState& new_state) const;

  friend bool operator==(const SyncEventState& a, const SyncEventState& b) {
    return a.plain_ == b.plain_ && a.carries_ == b.carries_ && a.reason_ == b.reason_ &&
           a.failure_fs_name_ == b.failure_fs_name_;
  }
  // Say `is` or `same_state` for a comparison with a plain member.
  bool operator==(std::string_view) const = delete;

  std::string to_string() const;

 private:
  std::string_view plain_;
  bool carries_ = false;
  std::string_view reason_ = SyncFailureReason::NONE;
  std::string failure_fs_name_;
};

}  // namespace quarn

template <>
struct std::hash<quarn::SyncEventState> {
  std::size_t operator()(const quarn::SyncEventState& state) const noexcept {
    std::size_t seed = std::hash<std::string_view>{}(state.plain());
    seed ^= std::hash<std::string_view>{}(state.reason()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::string>{}(state.failure_fs_name()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

template <>
struct fmt::formatter<quarn::SyncEventState> : fmt::formatter<std::string_view> {
  auto format(const quarn::SyncEventState& state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(state.to_string(), ctx);
  }
};
