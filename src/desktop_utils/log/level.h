// Severity levels of log records and their names in log lines.
//
// The five standard levels, with FATAL as a second name of CRITICAL. Lines show "DEBUG", "INFO",
// "WARNING", "ERROR" and "CRITICAL"; a level between them shows as "Level N". Stateless; any
// thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::log {

enum class Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
  FATAL = CRITICAL,
};

// "DEBUG" ... "CRITICAL"; "Level N" for any other value.
std::string level_name(Level level);

// The level a name stands for ("debug", "WARN", "FATAL", "NOTSET" and "Level N" too, any case); no
// value for an unknown name.
std::optional<Level> level_from_name(std::string_view name);

}  // namespace quarn::log
