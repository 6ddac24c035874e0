// Logging configured from a description: formatters, filters and handlers by name, and the
// level, handlers and propagation of each named logger.
//
// `dict_config` is not incremental: it closes and removes the handlers of every existing logger,
// then builds the described ones and attaches them. Loggers it does not name stay enabled; those
// below a described logger are reset to no level, no handlers and passing records on. Call it
// during start-up, before other threads log; a thread that logs meanwhile writes to the old or the
// new handlers, never to a closed file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/level.h"

namespace quarn::log {

struct FormatterConfig {
  std::string format = "%(message)s";
  std::string datefmt = "%Y-%m-%d %H:%M:%S";
};

struct HandlerConfig {
  std::function<std::shared_ptr<Handler>()> factory;
  std::string formatter;  // a formatter's name, or none
  std::vector<std::string> filters;
  Level level = Level::NOTSET;
};

struct LoggerConfig {
  std::optional<Level> level;
  std::vector<std::string> handlers;
  bool propagate = true;
};

struct LoggingConfig {
  std::optional<Level> stack_snapshot_threshold;
  std::map<std::string, FormatterConfig> formatters;
  std::map<std::string, std::function<std::shared_ptr<Filter>()>> filters;
  std::map<std::string, HandlerConfig> handlers;
  std::map<std::string, LoggerConfig> loggers;
};

// Sets the stack-snapshot threshold from the description (the lowest level when absent), then
// applies it. Throws std::invalid_argument for a name that is not described.
void dict_config(const LoggingConfig& config);

// The library's own stand-alone logging: the concise line on standard output for the library's
// root logger at DEBUG, not passing records on.
void configure_logging();

// The concise line of every log file and console.
inline constexpr std::string_view CONCISE_FORMAT =
    "%(asctime)s.%(msecs).03d %(process)d %(levelname)-7s %(threadName)-20.20s %(module)-21.21s %(message)s";
inline constexpr std::string_view CONCISE_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

}  // namespace quarn::log
