/*
 * Gives field values and slots their text form, and raises the type error behind the header's
 * typed conversions.
 */
#include "sync/core/item_state_field.h"

#include "desktop_utils/errors.h"

namespace quarn {

std::string field_value_to_string(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, LockState>) {
          return v.to_string();
        } else if constexpr (std::is_same_v<T, SyncabilityValue>) {
          return std::string(v.value());
        } else {
          // Both native id types end up here and use their own to_string() overloads.
          return to_string(v);
        }
      },
      value);
}

std::string field_slot_to_string(const FieldSlot& slot) {
  if (slot.is_not_changed()) return "NotChanged";
  if (slot.is_empty()) return "None";
  return field_value_to_string(slot.value());
}

// Also called by assign_field() with the text "NotChanged" when an optional field is given that
// marker, so the message shows the marker as the value.
void raise_field_type_error(std::string_view field_name, const FieldValue& value) {
  throw TypeError(fmt::format("Field '{}' cannot hold the value {}", field_name, field_value_to_string(value)));
}

}  // namespace quarn
