// The lock on a cloud file: its lock id and the id of the user who holds it (empty in the report
// of a lock's destruction). A value; any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>

namespace quarn {

struct LockState {
  std::string lock_id;
  std::optional<std::string> owner_id;

  bool operator==(const LockState&) const = default;
  std::string to_string() const {
    return fmt::format("LockState(lock_id='{}', owner_id={})", lock_id, owner_id ? "'" + *owner_id + "'" : "None");
  }
};

}  // namespace quarn

template <>
struct std::hash<quarn::LockState> {
  std::size_t operator()(const quarn::LockState& lock) const noexcept {
    return std::hash<std::string>{}(lock.lock_id) ^ (std::hash<std::string>{}(lock.owner_id.value_or("")) << 1);
  }
};

template <>
struct fmt::formatter<quarn::LockState> : fmt::formatter<std::string_view> {
  auto format(const quarn::LockState& lock, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(lock.to_string(), ctx);
  }
};
