// The field vocabulary shared by item states, updated-field records and API parameters.
//
// - `ItemStateField`: the field names (`PARENT_ITEM_ID` is "parent_item_id").
// - `NotChanged`: the marker meaning "this event does not change the field"; its text is
//   "NotChanged".
// - `TriState<T>`: a field that is not changed, empty, or holds a value.
// - `FieldValue`: any field's value, for access by name: integers (item types as their values,
//   sizes, times and local item ids; an integer that is no member does not convert to an item type), truth values, texts, cloud item ids, syncabilities, local native ids and
//   lock states. `FieldSlot` is a `TriState<FieldValue>`.
// Values; any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop_utils/enum.h"
#include "sync/core/item_syncability.h"
#include "sync/core/lock_state.h"
#include "util/native_id.h"

namespace quarn {

struct ItemStateField {
  QUARN_ENUM_MEMBERS(std::string_view, (ITEM_ID, "item_id"),
                     (ITEM_TYPE, "item_type"),
                     (PARENT_ITEM_ID, "parent_item_id"),
                     (NAME, "name"),
                     (SIZE, "size"),
                     (IS_DELETED, "is_deleted"),
                     (INTERNAL_SYNCABILITY, "internal_syncability"),
                     (CONTENT_CREATED_AT, "content_created_at"),
                     (CONTENT_UPDATED_AT, "content_updated_at"),
                     (NATIVE_ID, "native_id"),
                     (CHECKSUM, "checksum"),
                     (OWNER_ID, "owner_id"),
                     (LOCK_STATE, "lock_state"))
};

struct NotChangedType {
  friend constexpr bool operator==(NotChangedType, NotChangedType) { return true; }
};
inline constexpr NotChangedType NotChanged{};

template <typename T>
class TriState {
 public:
  TriState() = default;  // empty
  TriState(std::nullopt_t) {}
  TriState(NotChangedType) : state_(NotChanged) {}
  TriState(const T& value) : state_(value) {}
  TriState(T&& value) : state_(std::move(value)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, TriState> && !std::is_same_v<std::decay_t<U>, NotChangedType> &&
             !std::is_same_v<std::decay_t<U>, std::nullopt_t>)
  TriState(U&& value) : state_(T(std::forward<U>(value))) {}
  TriState(const std::optional<T>& value) {
    if (value) state_ = *value;
  }

  bool is_not_changed() const { return std::holds_alternative<NotChangedType>(state_); }
  bool is_empty() const { return std::holds_alternative<std::monostate>(state_); }
  bool has_value() const { return std::holds_alternative<T>(state_); }
  // The value; `std::bad_variant_access` when there is none.
  const T& value() const { return std::get<T>(state_); }
  const T* get() const { return std::get_if<T>(&state_); }
  // The value, or none when empty or not changed.
  std::optional<T> optional() const { return has_value() ? std::optional<T>(value()) : std::nullopt; }

  bool operator==(const TriState&) const = default;
  friend bool operator==(const TriState& a, const T& b) { return a.has_value() && a.value() == b; }

 private:
  std::variant<std::monostate, NotChangedType, T> state_;
};

using FieldValue = std::variant<bool, std::int64_t, std::string, QuarnNativeID, SyncabilityValue, LocalNativeID, LockState>;
using FieldSlot = TriState<FieldValue>;

// The text forms: a truth value as True/False, an empty field as None.
std::string field_value_to_string(const FieldValue& value);
std::string field_slot_to_string(const FieldSlot& slot);

// Conversions between typed fields and slots.
template <typename T>
FieldValue to_field_value(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (Enum34<T>) {
    return static_cast<std::int64_t>(enum_value(value));
  } else if constexpr (std::is_same_v<T, ItemID>) {
    return std::visit([](const auto& id) { return to_field_value(id); }, value);
  } else {
    return FieldValue(value);
  }
}

template <typename T>
FieldSlot to_field_slot(const std::optional<T>& value) {
  return value ? FieldSlot(to_field_value(*value)) : FieldSlot();
}

template <typename T>
FieldSlot to_field_slot(const TriState<T>& value) {
  if (value.is_not_changed()) return NotChanged;
  if (value.is_empty()) return {};
  return to_field_value(value.value());
}

// The typed value of a field value; `TypeError` naming the field when it holds another kind.
[[noreturn]] void raise_field_type_error(std::string_view field_name, const FieldValue& value);

template <typename T>
T from_field_value(std::string_view field_name, const FieldValue& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&value)) return *b;
  } else if constexpr (std::is_integral_v<T>) {
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<T>(*i);
  } else if constexpr (Enum34<T>) {
    if (auto* i = std::get_if<std::int64_t>(&value)) {
      if (auto member = enum_from_value<T>(*i)) return *member;
    }
  } else if constexpr (std::is_same_v<T, ItemID>) {
    if (auto* i = std::get_if<std::int64_t>(&value)) return ItemID(*i);
    if (auto* q = std::get_if<QuarnNativeID>(&value)) return ItemID(*q);
  } else {
    if (auto* v = std::get_if<T>(&value)) return *v;
  }
  raise_field_type_error(field_name, value);
}

// Assigns a slot to a typed field. An optional field cannot take NotChanged (`TypeError`).
template <typename T>
void assign_field(std::string_view field_name, std::optional<T>& target, const FieldSlot& slot) {
  if (slot.is_not_changed()) raise_field_type_error(field_name, FieldValue(std::string("NotChanged")));
  if (slot.is_empty()) {
    target.reset();
  } else {
    target = from_field_value<T>(field_name, slot.value());
  }
}

template <typename T>
void assign_field(std::string_view field_name, TriState<T>& target, const FieldSlot& slot) {
  if (slot.is_not_changed()) {
    target = NotChanged;
  } else if (slot.is_empty()) {
    target = {};
  } else {
    target = from_field_value<T>(field_name, slot.value());
  }
}

}  // namespace quarn

template <>
struct fmt::formatter<quarn::NotChangedType> : fmt::formatter<std::string_view> {
  auto format(quarn::NotChangedType, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("NotChanged", ctx);
  }
};

template <>
struct fmt::formatter<quarn::FieldSlot> : fmt::formatter<std::string_view> {
  auto format(const quarn::FieldSlot& slot, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::field_slot_to_string(slot), ctx);
  }
};
