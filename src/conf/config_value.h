// One value of the configuration store: no value, a boolean, an integer, a real, a text, a list, a map,
// a back-off triple or a time span.
//
// A plain value type: copies are independent, and any thread may read a value it holds. Lists and maps
// hold values; a map keeps its entries in insertion order and its keys are values too (a text, or a list
// of ids).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "conf/base.h"

namespace quarn {

class ConfigValue;
struct ConfigMapEntry;

using ConfigList = std::vector<ConfigValue>;
using ConfigMap = std::vector<ConfigMapEntry>;
// A time span in seconds.
using TimeSpan = std::chrono::duration<double>;

enum class ConfigValueKind { NONE, BOOL, INT, DOUBLE, TEXT, LIST, MAP, BACKOFF_SPECS, TIME_SPAN };

// The name of a kind, as error messages show it ("integer", "text", ...).
std::string_view config_value_kind_name(ConfigValueKind kind);

class ConfigValue {
 public:
  // Alternatives in the order of `ConfigValueKind`.
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ConfigList, ConfigMap,
                               BackOffSpecs, TimeSpan>;

  ConfigValue() = default;  // no value
  ConfigValue(std::nullptr_t) {}
  ConfigValue(bool value) : value_(value) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  ConfigValue(I value) : value_(static_cast<std::int64_t>(value)) {}
  ConfigValue(double value) : value_(value) {}
  ConfigValue(const char* value) : value_(std::string(value)) {}
  ConfigValue(std::string_view value) : value_(std::string(value)) {}
  ConfigValue(std::string value) : value_(std::move(value)) {}
  ConfigValue(ConfigList value);
  ConfigValue(ConfigMap value);
  ConfigValue(BackOffSpecs value) : value_(value) {}
  template <typename Rep, typename Period>
  ConfigValue(std::chrono::duration<Rep, Period> value) : value_(std::chrono::duration_cast<TimeSpan>(value)) {}

  // A list of texts.
  static ConfigValue text_list(const std::vector<std::string>& texts);

  ConfigValueKind kind() const { return static_cast<ConfigValueKind>(value_.index()); }
  bool is_none() const { return kind() == ConfigValueKind::NONE; }

  template <typename T>
  bool holds() const {
    return std::holds_alternative<T>(value_);
  }
  // The held value of type T, or null when it holds another kind.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  const Storage& storage() const { return value_; }

  // A JSON-like text for messages and diagnostics: none, true, 3, 0.5, "text", [..], {k: v},
  // BackOffSpecs(1.0, 1.5, 60.0), 3s.
  std::string to_string() const;

  friend bool operator==(const ConfigValue& a, const ConfigValue& b);

 private:
  Storage value_;
};

struct ConfigMapEntry {
  ConfigValue key;
  ConfigValue value;

  friend bool operator==(const ConfigMapEntry& a, const ConfigMapEntry& b);
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::ConfigValue> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::ConfigValue& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};
