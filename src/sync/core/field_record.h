// A mutable record of named field slots, the common part of updated-field records and API
// parameters: a class name, an ordered list of field names (static data of the record's class)
// and one slot per field. Records of the same class with equal slots are equal; the text form is
// the class name, ": ", then for each field a comma, a blank, the name, ": " and the value.
// A record is a value; one thread at a time may change it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/item_state_field.h"

namespace quarn {

class FieldRecord {
 public:
  std::string_view class_name() const { return class_name_; }
  std::span<const std::string_view> field_names() const { return field_names_; }
  bool has_field(std::string_view field_name) const;

  // The slot of a field; a name that is not a field raises `AttributeError`.
  const FieldSlot& get(std::string_view field_name) const;
  void set(std::string_view field_name, FieldSlot value);

  bool operator==(const FieldRecord& other) const {
    return class_name_ == other.class_name_ && values_ == other.values_;
  }
  std::string to_string() const;

 protected:
  FieldRecord(std::string_view class_name, std::span<const std::string_view> field_names);
  FieldRecord(const FieldRecord&) = default;
  FieldRecord& operator=(const FieldRecord&) = default;
  ~FieldRecord() = default;

  std::size_t index_of(std::string_view field_name) const;

 private:
  std::string_view class_name_;
  std::span<const std::string_view> field_names_;  // static data of the record's class
  std::vector<FieldSlot> values_;
};

}  // namespace quarn
