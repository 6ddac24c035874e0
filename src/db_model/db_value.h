// Values that travel between the program and its SQLite files, and the rows that reads return.
//
// `DBValue` is one SQLite value: no value (NULL), a signed 64-bit integer, a floating-point number,
// a text or a blob. Unsigned numbers above 2^63 - 1 (file ids) are held as such in memory so that the
// table layer can write them as decimal text; they cannot be bound as SQLite integers.
// `UnicodeIndexableRow` is one result row, readable by position and by column name.
//
// Plain value types: any thread may copy and read them.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn {

using DBBlob = std::vector<std::uint8_t>;

// A read of a value as a type it does not hold.
class DBValueTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DBValue {
 public:
  // An unsigned number is held as `std::uint64_t` only when it exceeds the signed range.
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, DBBlob>;

  DBValue() = default;
  DBValue(std::nullptr_t) {}
  DBValue(std::nullopt_t) {}
  DBValue(bool value) : storage_(std::int64_t{value ? 1 : 0}) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  DBValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(value);
    } else if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(INT64_MAX)) {
      storage_ = static_cast<std::uint64_t>(value);
    } else {
      storage_ = static_cast<std::int64_t>(value);
    }
  }
  DBValue(double value) : storage_(value) {}
  DBValue(float value) : storage_(static_cast<double>(value)) {}
  DBValue(std::string value) : storage_(std::move(value)) {}
  DBValue(std::string_view value) : storage_(std::string(value)) {}
  DBValue(const char* value) : storage_(std::string(value)) {}
  DBValue(DBBlob value) : storage_(std::move(value)) {}
  template <typename T>
  DBValue(const std::optional<T>& value) {
    if (value) *this = DBValue(*value);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(storage_); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_);
  }
  bool is_real() const { return std::holds_alternative<double>(storage_); }
  bool is_text() const { return std::holds_alternative<std::string>(storage_); }
  bool is_blob() const { return std::holds_alternative<DBBlob>(storage_); }
  // True for an unsigned number above 2^63 - 1.
  bool is_large_unsigned() const { return std::holds_alternative<std::uint64_t>(storage_); }

  // Typed reads; each throws DBValueTypeError for a value of another kind or out of range.
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;  // also reads integers
  bool as_bool() const;      // integers: non-zero is true
  const std::string& as_text() const;
  const DBBlob& as_blob() const;

  // The same reads, with no value for NULL.
  std::optional<std::int64_t> optional_int64() const;
  std::optional<std::uint64_t> optional_uint64() const;
  std::optional<double> optional_double() const;
  std::optional<bool> optional_bool() const;
  std::optional<std::string> optional_text() const;

  const Storage& storage() const { return storage_; }

  // Text forms: `to_string` writes a text unquoted and NULL as "None"; `repr` quotes texts.
  std::string to_string() const;
  std::string repr() const;

  friend bool operator==(const DBValue&, const DBValue&) = default;

 private:
  Storage storage_;
};

using DBParams = std::vector<DBValue>;

// One result row. Column names are shared by every row of one read.
class UnicodeIndexableRow {
 public:
  UnicodeIndexableRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<DBValue> values);

  std::size_t size() const { return values_.size(); }
  const DBValue& operator[](std::size_t index) const { return values_.at(index); }
  // By name: the exact name first, then without regard to ASCII case. Throws std::out_of_range.
  const DBValue& operator[](std::string_view name) const;
  const DBValue* find(std::string_view name) const;

  const std::vector<std::string>& keys() const { return *names_; }
  const std::vector<DBValue>& values() const { return values_; }
  // The values, moved out of a row that is used no more.
  std::vector<DBValue> take_values() && { return std::move(values_); }
  const std::shared_ptr<const std::vector<std::string>>& shared_keys() const { return names_; }

  friend bool operator==(const UnicodeIndexableRow& a, const UnicodeIndexableRow& b) {
    return *a.names_ == *b.names_ && a.values_ == b.values_;
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<DBValue> values_;
};

// A tuple of values in the text form of a tuple: "(1,)", "('0', 1)".
std::string tuple_repr(const std::vector<DBValue>& values);

}  // namespace quarn

template <>
struct fmt::formatter<quarn::DBValue> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::DBValue& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};
