// Values that travel between the program and its SQLite files, and the rows that reads return.
//
// `NormalisedValueStorage` is the storage of the program's scalar values: no value, an integer, or
// one of a few other kinds. Integers are normalised: every integral type is held as a signed 64-bit
// integer, except unsigned numbers above 2^63 - 1 (file ids), held as `std::uint64_t`, so that equal
// numbers compare equal whatever type they were given as. Each kind of value derives from it and
// adds its own typed reads: `DBValue` here, the preference value of sync/preferences_manager.
// `DBValue` is one SQLite value: no value (NULL), an integer, a floating-point number, a text or a
// blob; a truth value is stored as the integer 0 or 1. Large unsigned numbers cannot be bound as
// SQLite integers: the table layer writes them as decimal text.
// `DBValueView` is one value seen without a copy: no value, an integer, a floating-point number, or
// the bytes of a text or a blob that live elsewhere (in SQLite while it is on a row, in a `DBValue`,
// in a row object's values, in a caller's buffer).
// `UnicodeIndexableRow` is one result row, readable by position and by column name.
//
// Plain value types: any thread may copy and read them.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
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

// No value, a normalised integer, or one of `Others` (a floating-point number is held as `double`
// and a text as `std::string` when they are among them). `Derived` is the value type built on it:
// an optional is taken as the value `Derived` makes of its content, or as no value.
template <typename Derived, typename... Others>
class NormalisedValueStorage {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, Others...>;

  NormalisedValueStorage() = default;
  NormalisedValueStorage(std::nullptr_t) {}
  NormalisedValueStorage(std::nullopt_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  NormalisedValueStorage(T value) {
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(value);
    } else if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(INT64_MAX)) {
      storage_ = static_cast<std::uint64_t>(value);
    } else {
      storage_ = static_cast<std::int64_t>(value);
    }
  }
  template <typename T>
    requires(std::same_as<T, Others> || ...)
  NormalisedValueStorage(T value) : storage_(std::move(value)) {}
  template <std::floating_point T>
    requires(!std::same_as<T, double> && (std::same_as<double, Others> || ...))
  NormalisedValueStorage(T value) : storage_(static_cast<double>(value)) {}
  NormalisedValueStorage(std::string_view value)
    requires(std::same_as<std::string, Others> || ...)
      : storage_(std::in_place_type<std::string>, value) {}
  NormalisedValueStorage(const char* value)
    requires(std::same_as<std::string, Others> || ...)
      : storage_(std::in_place_type<std::string>, value) {}
  template <typename T>
  NormalisedValueStorage(const std::optional<T>& value) {
    if (value) storage_ = Derived(*value).storage();
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(storage_); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_);
  }
  // True for an unsigned number above 2^63 - 1.
  bool is_large_unsigned() const { return std::holds_alternative<std::uint64_t>(storage_); }
  template <typename T>
  bool holds() const {
    return std::holds_alternative<T>(storage_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&storage_);
  }
  // An integer that is not negative, whichever way it is held; no value for anything else.
  std::optional<std::uint64_t> non_negative_integer() const {
    if (const auto* value = std::get_if<std::uint64_t>(&storage_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&storage_); value && *value >= 0) {
      return static_cast<std::uint64_t>(*value);
    }
    return std::nullopt;
  }

  const Storage& storage() const { return storage_; }

  friend bool operator==(const NormalisedValueStorage&, const NormalisedValueStorage&) = default;

 protected:
  Storage storage_;
};

class DBValue : public NormalisedValueStorage<DBValue, double, std::string, DBBlob> {
 public:
  using NormalisedValueStorage::NormalisedValueStorage;
  DBValue() = default;
  DBValue(bool value) : NormalisedValueStorage(std::int64_t{value ? 1 : 0}) {}

  bool is_real() const { return holds<double>(); }
  bool is_text() const { return holds<std::string>(); }
  bool is_blob() const { return holds<DBBlob>(); }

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

  // Text forms: `to_string` writes a text unquoted and NULL as "None"; `repr` quotes texts.
  std::string to_string() const;
  std::string repr() const;

  friend bool operator==(const DBValue&, const DBValue&) = default;
};

using DBParams = std::vector<DBValue>;

struct DBValueView {
  enum class Kind : std::uint8_t { NULL_VALUE, INTEGER, LARGE_UNSIGNED, REAL, TEXT, BLOB };

  Kind kind = Kind::NULL_VALUE;
  union {
    std::int64_t integer = 0;
    std::uint64_t large_unsigned;
    double real;
  };
  std::string_view bytes;  // TEXT and BLOB

  DBValueView() = default;
  // A view of `value`, which must outlive it.
  explicit DBValueView(const DBValue& value);
  static DBValueView of_integer(std::int64_t number) {
    DBValueView view;
    view.kind = Kind::INTEGER;
    view.integer = number;
    return view;
  }
  static DBValueView of_real(double number) {
    DBValueView view;
    view.kind = Kind::REAL;
    view.real = number;
    return view;
  }
  static DBValueView of_bytes(Kind kind, std::string_view bytes) {
    DBValueView view;
    view.kind = kind;
    view.bytes = bytes;
    return view;
  }

  bool is_null() const { return kind == Kind::NULL_VALUE; }
  // The value it shows, as a value of its own.
  DBValue value() const;
};

// A view of `value`, which must outlive it.
inline DBValueView::DBValueView(const DBValue& value) {
  if (const auto* number = value.get_if<std::int64_t>()) {
    kind = Kind::INTEGER;
    integer = *number;
  } else if (const auto* large = value.get_if<std::uint64_t>()) {
    kind = Kind::LARGE_UNSIGNED;
    large_unsigned = *large;
  } else if (const auto* real_number = value.get_if<double>()) {
    kind = Kind::REAL;
    real = *real_number;
  } else if (const auto* text = value.get_if<std::string>()) {
    kind = Kind::TEXT;
    bytes = *text;
  } else if (const auto* blob = value.get_if<DBBlob>()) {
    kind = Kind::BLOB;
    bytes = std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size());
  }
}

// The values bound to a statement's parameters, in order, seen without a copy: a list of values, a
// list of pointers to values, or a list of views. Refers to what it was made from, which must
// outlive it (a braced list given as an argument lives until the call returns).
class DBParamsRef {
 public:
  DBParamsRef() = default;
  DBParamsRef(const DBParams& values) noexcept : values_(values.data()), size_(values.size()) {}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  // A braced list of values given as an argument: it lives until the call returns.
  DBParamsRef(std::initializer_list<DBValue> values) noexcept : values_(values.begin()), size_(values.size()) {}
#pragma GCC diagnostic pop
  DBParamsRef(std::span<const DBValue> values) noexcept : values_(values.data()), size_(values.size()) {}
  DBParamsRef(std::span<const DBValue* const> pointers) noexcept
      : pointers_(pointers.data()), size_(pointers.size()) {}
  DBParamsRef(std::span<const DBValueView> views) noexcept : views_(views.data()), size_(views.size()) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  DBValueView view(std::size_t index) const noexcept {
    if (views_ != nullptr) return views_[index];
    return DBValueView(pointers_ != nullptr ? *pointers_[index] : values_[index]);
  }
  // A copy of the values.
  DBParams to_vector() const {
    DBParams values;
    values.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) values.push_back(view(i).value());
    return values;
  }

 private:
  const DBValue* values_ = nullptr;
  const DBValue* const* pointers_ = nullptr;
  const DBValueView* views_ = nullptr;
  std::size_t size_ = 0;
};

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
