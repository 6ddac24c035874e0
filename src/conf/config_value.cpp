/*
 * Implements the text form, equality and list building of ConfigValue. to_string visits the held
 * alternative with TextWriter, whose overloads for lists and maps call to_string on their
 * elements, so nested values are written by recursion.
 */
#include "conf/config_value.h"

#include <nlohmann/json.hpp>

namespace quarn {

std::string_view config_value_kind_name(ConfigValueKind kind) {
  switch (kind) {
    case ConfigValueKind::NONE: return "no value";
    case ConfigValueKind::BOOL: return "boolean";
    case ConfigValueKind::INT: return "integer";
    case ConfigValueKind::DOUBLE: return "real";
    case ConfigValueKind::TEXT: return "text";
    case ConfigValueKind::LIST: return "list";
    case ConfigValueKind::MAP: return "map";
    case ConfigValueKind::BACKOFF_SPECS: return "back-off triple";
    case ConfigValueKind::TIME_SPAN: return "time span";
  }
  // Reached only by a number outside the enumeration, cast to the type; a new kind needs its own
  // case above.
  return "unknown";
}

ConfigValue::ConfigValue(ConfigList value) : value_(std::move(value)) {}
ConfigValue::ConfigValue(ConfigMap value) : value_(std::move(value)) {}

ConfigValue ConfigValue::text_list(const std::vector<std::string>& texts) {
  ConfigList list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(text);
  return ConfigValue(std::move(list));
}

namespace {

// Reals keep a decimal point so that 1.0 and 1 read apart.
std::string real_text(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number such as 60.0 may be formatted as "60" and then becomes "60.0". Exponent forms
  // like "1e+20" are left alone, and the "n" in the set does the same for "nan" and "inf".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

struct TextWriter {
  std::string operator()(std::monostate) const { return "none"; }
  std::string operator()(bool value) const { return value ? "true" : "false"; }
  std::string operator()(std::int64_t value) const { return fmt::format("{}", value); }
  std::string operator()(double value) const { return real_text(value); }
  // Texts are quoted and escaped as JSON strings.
  std::string operator()(const std::string& value) const {
    // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
    // and an error message that quotes a value would then fail itself.
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string operator()(const ConfigList& list) const {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += ", ";
      text += list[i].to_string();
    }
    return text + "]";
  }
  std::string operator()(const ConfigMap& map) const {
    std::string text = "{";
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (i) text += ", ";
      text += map[i].key.to_string() + ": " + map[i].value.to_string();
    }
    return text + "}";
  }
  std::string operator()(const BackOffSpecs& specs) const {
    return fmt::format("BackOffSpecs({}, {}, {})", real_text(specs.delay_in_seconds),
                       real_text(specs.backoff_multiplier), real_text(specs.max_delay_in_seconds));
  }
  std::string operator()(TimeSpan span) const { return fmt::format("{}s", span.count()); }
};

}  // namespace

std::string ConfigValue::to_string() const { return std::visit(TextWriter{}, value_); }

// Variants of different kinds are unequal, so the integer 1 does not equal the real 1.0. Maps are
// vectors, so the same entries in another order compare unequal too.
bool operator==(const ConfigValue& a, const ConfigValue& b) { return a.value_ == b.value_; }

bool operator==(const ConfigMapEntry& a, const ConfigMapEntry& b) { return a.key == b.key && a.value == b.value; }

}  // namespace quarn
