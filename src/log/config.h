// The program's logging configuration: the log file, the console, telemetry and the error policy
// of every handler.
//
// `configure_logging` is called once by the application at start, before other threads log:
//
//   configure_logging({.logging_level = Level::DEBUG, .log_file_sys_path = logs / "Quarn Sync-4.0.8127.log"});
//
// It sets the level on "quarn_root", adds the log file ("file": the midnight-rotating handler, or
// the switchable one), the console on standard output ("console", WARNING and above whatever the
// level) and the telemetry handler ("remote") to "quarn_root" and to the loggers of the HTTP client
// and file-system libraries, sets the error policy below on every handler and captures standard
// error into the log.
//
// Handler error policy: in a developer's build the error is raised again at the logging call; in a
// packaged build the engine logger writes "Error logging record: ex: {:>}, record: {}" with the
// traceback (not to telemetry), then "Error logging record: ex: {:>}, filename: {}, line: {},
// record: {}" (to telemetry); a failure while reporting is dropped and a handler never reports
// about itself recursively.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop_utils/log/config.h"
#include "desktop_utils/log/level.h"
#include "log/suspendable_rotating_file_handler.h"

namespace quarn::log {

// The loggers of the libraries the program configures by their own names.
inline constexpr std::string_view HTTP_CLIENT_LOGGER_NAME = "http_client";
inline constexpr std::string_view FILE_SYSTEM_LIBRARY_LOGGER_NAME = "fs";
inline constexpr int LOG_FILE_BACKUP_COUNT = 7;

// The default description: formatters "concise" and "message_only", filter "remote", handlers
// "console" and "remote", and "quarn_root" and the two library loggers at WARNING with handler
// "remote", none passing records on. A fresh copy at each call.
LoggingConfig DEFAULT_LOGGING_CONFIG();
// The same without the telemetry handler, for the updater.
LoggingConfig AUTOUPDATE_LOGGING_CONFIG();

struct LoggingSetup {
  // The level of "quarn_root"; DEBUG when none is given in a developer's build.
  std::optional<Level> logging_level;
  // The log file: "<name>.<extension>".
  std::optional<std::string> log_file_sys_path;
  // The console; by default on in a developer's build or when `log_to_stdout_setting` says so.
  std::optional<bool> log_to_stdout;
  // Where a packaged build reads the default of the console: the program passes the setting
  // `logs.log_to_stdout` of its configuration (the configuration layer sits above logging, so it
  // is handed in, not looked up). None means off.
  std::function<bool()> log_to_stdout_setting;
  // The switchable file handler in place of the rotating one.
  bool use_switchable_log_handler = false;
  IsRolloverAllowedCallback is_rollover_allowed_callback = always_allow_rollover;
  std::optional<LoggingConfig> base_logging_config;
  // Capture standard error into the log (tests of other things leave it alone).
  bool redirect_stderr = true;
};

void configure_logging(const LoggingSetup& setup = {});

// When the switchable file handler is in use, it continues in `new_log_sys_path` from the next
// record; otherwise nothing happens.
void set_sync_log_file_sys_path(const std::string& new_log_sys_path);

// The policy `configure_logging` installs (see above).
void handle_logging_error(Handler& handler, const LogRecord& record, std::exception_ptr error);

}  // namespace quarn::log
