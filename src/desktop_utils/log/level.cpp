/*
 * Turns levels into the names that log lines show and reads such names back. The two agree on
 * values without a name: 25 is written as "Level 25", which parses to 25 again.
 */
#include "desktop_utils/log/level.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "os/text.h"

namespace quarn::log {

namespace {

// Upper case only, because level_from_name() upper-cases its input before comparing.
constexpr std::array<std::pair<std::string_view, Level>, 8> kNames{{
    {"CRITICAL", Level::CRITICAL},
    {"DEBUG", Level::DEBUG},
    {"ERROR", Level::ERROR},
    {"FATAL", Level::FATAL},
    {"INFO", Level::INFO},
    {"NOTSET", Level::NOTSET},
    {"WARN", Level::WARNING},
    {"WARNING", Level::WARNING},
}};

}  // namespace

std::string level_name(Level level) {
  // FATAL has the value of CRITICAL, so it cannot have a case of its own and prints as "CRITICAL".
  switch (level) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return fmt::format("Level {}", static_cast<int>(level));
}

std::optional<Level> level_from_name(std::string_view name) {
  const std::string upper = os::ascii_upper(name);
  for (const auto& [text, level] : kNames) {
    if (upper == text) return level;
  }
  constexpr std::string_view kNumbered = "LEVEL ";
  if (upper.starts_with(kNumbered)) {
    int value = 0;
    const char* first = upper.data() + kNumbered.size();
    const char* last = upper.data() + upper.size();
    auto [end, error] = std::from_chars(first, last, value);
    // The number must fill the rest: "Level 25x" stops early, "Level " has no digits, and a value
    // too large for int sets error.
    if (error == std::errc() && end == last && first != last) return static_cast<Level>(value);
  }
  return std::nullopt;
}

}  // namespace quarn::log
