/*
 * Reads stored values as C++ types, writes them as Python-like text, and looks up result columns
 * by name. The typed reads test the variant's alternatives and end in one shared throwing helper,
 * whose message uses the same `repr` that `tuple_repr` joins. The optional reads answer NULL
 * themselves and leave the rest to the typed reads. Turning a view into a value copies its bytes,
 * so the result no longer depends on the view's source.
 */
#include "db_model/db_value.h"

#include <fmt/format.h>

#include <cmath>

#include "desktop_utils/string_utils.h"

namespace quarn {
namespace {

// The cases follow the order of alternatives in `Storage`, so changing that order means changing
// them. Both integer forms, 1 and 2, share a name.
const char* kind_name(const DBValue::Storage& storage) {
  switch (storage.index()) {
    case 0: return "NULL";
    case 1:
    case 2: return "integer";
    case 3: return "real";
    case 4: return "text";
    default: return "blob";
  }
}

[[noreturn]] void wrong_kind(const DBValue& value, const char* wanted) {
  throw DBValueTypeError(fmt::format("expected {} value, got {} {}", wanted, kind_name(value.storage()), value.repr()));
}

// Python's text form of a float: always with a point or an exponent.
std::string real_text(double value) {
  // Infinity must be handled before the point test below: "inf" has neither a point nor an "e" and
  // would become "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // 3.0 is formatted as "3" and becomes "3.0", while "1e+20" already shows it is a float and
  // stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::int64_t DBValue::as_int64() const {
  if (const auto* v = std::get_if<std::int64_t>(&storage_)) return *v;
  // A large unsigned number is an integer, so it gets its own message instead of the wrong-kind
  // one.
  if (is_large_unsigned()) throw DBValueTypeError(fmt::format("integer {} does not fit in 64 signed bits", to_string()));
  wrong_kind(*this, "integer");
}

std::uint64_t DBValue::as_uint64() const {
  if (const auto* v = std::get_if<std::uint64_t>(&storage_)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&storage_)) {
    if (*v < 0) throw DBValueTypeError(fmt::format("integer {} is negative", *v));
    return static_cast<std::uint64_t>(*v);
  }
  wrong_kind(*this, "integer");
}

double DBValue::as_double() const {
  if (const auto* v = std::get_if<double>(&storage_)) return *v;
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (const auto* v = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*v);
  wrong_kind(*this, "real");
}

bool DBValue::as_bool() const {
  if (const auto* v = std::get_if<std::int64_t>(&storage_)) return *v != 0;
  // This form only holds numbers above 2^63 - 1, so it cannot be zero.
  if (is_large_unsigned()) return true;
  wrong_kind(*this, "integer");
}

const std::string& DBValue::as_text() const {
  if (const auto* v = std::get_if<std::string>(&storage_)) return *v;
  wrong_kind(*this, "text");
}

const DBBlob& DBValue::as_blob() const {
  if (const auto* v = std::get_if<DBBlob>(&storage_)) return *v;
  wrong_kind(*this, "blob");
}

std::optional<std::int64_t> DBValue::optional_int64() const {
  // Only NULL gives no value; a value of the wrong kind or out of range still throws from the
  // typed read.
  if (is_null()) return std::nullopt;
  return as_int64();
}

std::optional<std::uint64_t> DBValue::optional_uint64() const {
  if (is_null()) return std::nullopt;
  return as_uint64();
}

std::optional<double> DBValue::optional_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<bool> DBValue::optional_bool() const {
  if (is_null()) return std::nullopt;
  return as_bool();
}

std::optional<std::string> DBValue::optional_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::string DBValue::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, double>) {
          return real_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, DBBlob>) {
          std::string text = "b'";
          for (std::uint8_t byte : v) {
            // Quotes and backslashes are written in hex like unprintable bytes, so the bytes 41 00
            // 27 give b'A\x00\x27'.
            if (byte >= 0x20 && byte < 0x7f && byte != '\'' && byte != '\\') {
              text += static_cast<char>(byte);
            } else {
              text += fmt::format("\\x{:02x}", byte);
            }
          }
          return text + "'";
        } else {
          // Both integer forms end here and are written in decimal.
          return fmt::format("{}", v);
        }
      },
      storage_);
}

std::string DBValue::repr() const {
  if (const auto* v = std::get_if<std::string>(&storage_)) {
    std::string text = "'";
    for (char c : *v) {
      // Only quotes and backslashes are escaped; a newline, for one, is kept as it is.
      if (c == '\'' || c == '\\') text += '\\';
      text += c;
    }
    return text + "'";
  }
  return to_string();
}

UnicodeIndexableRow::UnicodeIndexableRow(std::shared_ptr<const std::vector<std::string>> names,
                                         std::vector<DBValue> values)
    : names_(std::move(names)), values_(std::move(values)) {
  // `keys` and `find` dereference the pointer, so null becomes an empty list, which then passes
  // the check below only for a row without values.
  if (!names_) names_ = std::make_shared<const std::vector<std::string>>();
  if (names_->size() != values_.size()) {
    throw std::invalid_argument(
        fmt::format("row has {} names for {} values", names_->size(), values_.size()));
  }
}

const DBValue* UnicodeIndexableRow::find(std::string_view name) const {
  const auto& names = *names_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values_[i];
  }
  // Runs only after the exact pass has failed for every name. With columns "ID" and "id", "id"
  // finds the second, while "Id" finds the first.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equal_ignoring_ascii_case(names[i], name)) return &values_[i];
  }
  return nullptr;
}

const DBValue& UnicodeIndexableRow::operator[](std::string_view name) const {
  if (const DBValue* value = find(name)) return *value;
  throw std::out_of_range(fmt::format("no column named {} in the row", name));
}

std::string tuple_repr(const std::vector<DBValue>& values) {
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += values[i].repr();
  }
  // One value keeps a trailing comma, as in "(1,)"; no values give "()".
  if (values.size() == 1) text += ",";
  return text + ")";
}

DBValue DBValueView::value() const {
  switch (kind) {
    case Kind::INTEGER: return DBValue(integer);
    case Kind::LARGE_UNSIGNED: return DBValue(large_unsigned);
    case Kind::REAL: return DBValue(real);
    case Kind::TEXT: return DBValue(std::string(bytes));
    case Kind::BLOB: {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      return DBValue(DBBlob(data, data + bytes.size()));
    }
    case Kind::NULL_VALUE: break;
  }
  return DBValue();
}

}  // namespace quarn
