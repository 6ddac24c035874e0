/*
 * Keeps a record's values in a vector parallel to the field names of its class: slot i belongs to
 * name i. Reads and writes by name both go through `index_of`, a linear search that throws for an
 * unknown name, so neither can reach past the slots or add a field.
 */
#include "sync/core/field_record.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "desktop_utils/errors.h"

namespace quarn {

// The names are only viewed, so their storage must outlive the record and its copies. The slots
// start out default-constructed.
FieldRecord::FieldRecord(std::string_view class_name, std::span<const std::string_view> field_names)
    : class_name_(class_name), field_names_(field_names), values_(field_names.size()) {}

bool FieldRecord::has_field(std::string_view field_name) const {
  return std::find(field_names_.begin(), field_names_.end(), field_name) != field_names_.end();
}

std::size_t FieldRecord::index_of(std::string_view field_name) const {
  auto it = std::find(field_names_.begin(), field_names_.end(), field_name);
  if (it == field_names_.end()) {
    throw AttributeError(fmt::format("Field '{}' is not a known field of {}: {}", field_name, class_name_,
                                     fmt::join(field_names_, ", ")));
  }
  return static_cast<std::size_t>(it - field_names_.begin());
}

const FieldSlot& FieldRecord::get(std::string_view field_name) const { return values_[index_of(field_name)]; }

void FieldRecord::set(std::string_view field_name, FieldSlot value) { values_[index_of(field_name)] = std::move(value); }

std::string FieldRecord::to_string() const {
  std::string text = fmt::format("{}: ", class_name_);
  for (std::size_t i = 0; i < field_names_.size(); ++i) {
    // The separator comes before the first field too: fields a and b of X give "X: , a: 1, b: 2".
    fmt::format_to(std::back_inserter(text), ", {}: {}", field_names_[i], field_slot_to_string(values_[i]));
  }
  return text;
}

}  // namespace quarn
