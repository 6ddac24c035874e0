// Whether an item takes part in sync, optionally with the reason why.
//
// `ItemSyncability` has the members SYNCABLE, IGNORABLE and UNSUPPORTED (value = name). A
// `SyncabilityValue` is one of them, possibly carrying an item status reason (a text of the item
// status reasons, "SYNCABLE" by default). Equality: a carrying value equals a plain one of the same
// text; two carrying values are equal only when their reasons are equal too. Values; any thread.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

class SyncabilityValue {
 public:
  // A plain member; any other text is refused with `ValueError`.
  SyncabilityValue(std::string_view syncability);  // NOLINT: a member converts implicitly
  SyncabilityValue(const char* syncability) : SyncabilityValue(std::string_view(syncability)) {}
  SyncabilityValue(std::string_view syncability, std::string reason);

  std::string_view value() const { return value_; }
  const std::optional<std::string>& reason() const { return reason_; }
  bool carries_reason() const { return reason_.has_value(); }

  friend bool operator==(const SyncabilityValue& a, const SyncabilityValue& b) {
    return a.value_ == b.value_ && (!a.reason_ || !b.reason_ || *a.reason_ == *b.reason_);
  }
  friend bool operator==(const SyncabilityValue& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string_view value_;
  std::optional<std::string> reason_;
};

struct ItemSyncability {
  QUARN_ENUM_MEMBERS(std::string_view, SYNCABLE, IGNORABLE, UNSUPPORTED)

  static constexpr std::string_view DEFAULT_REASON = "SYNCABLE";

  // A value equal to `syncability` that also carries `reason` (a carried reason is replaced).
  static SyncabilityValue initialize_with_reason(const SyncabilityValue& syncability,
                                                 std::string reason = std::string(DEFAULT_REASON));

  // UNSUPPORTED wins over everything, then IGNORABLE; otherwise `first`. The winner is returned
  // unchanged, with its reason if it carries one.
  static const SyncabilityValue& merge(const SyncabilityValue& first, const SyncabilityValue& second);
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::SyncabilityValue> : fmt::formatter<std::string_view> {
  auto format(const quarn::SyncabilityValue& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.value(), ctx);
  }
};
