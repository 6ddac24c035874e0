/*
 * Turns a LoggingSetup into the running logging system. configure_logging starts from a
 * description made by make_config or given by the caller, adjusts levels and handlers on that
 * local copy, and applies it with a single dict_config call. The error policy and the assertion
 * hook are installed before that call, and standard error is redirected after it, when the
 * handlers exist to receive the text. From then on a failing handler reports through
 * handle_logging_error.
 */
#include "log/config.h"

#include <filesystem>

#include "desktop_utils/frozen_build.h"
#include "desktop_utils/log/log.h"
#include "desktop_utils/quarn_assert.h"
#include "log/extension_aware_timed_rotating_file_handler.h"
#include "log/logger.h"
#include "log/remote_log_filter.h"
#include "log/remote_log_handler.h"
#include "log/stream_to_logger.h"
#include "log/switchable_file_handler.h"

namespace quarn::log {

namespace {

// Handlers are described by factories, so building a description opens no file. "console" is only
// described here; no logger uses it until configure_logging adds its name.
LoggingConfig make_config(bool with_remote) {
  LoggingConfig config;
  config.formatters["concise"] = {std::string(CONCISE_FORMAT), std::string(CONCISE_DATE_FORMAT)};
  config.formatters["message_only"] = {"%(message)s"};
  // Standard output carries the warnings and errors alone; the file keeps the configured level.
  config.handlers["console"] = {
      .factory = [] { return std::make_shared<StreamHandler>(1); }, .formatter = "concise", .level = Level::WARNING};
  std::vector<std::string> handlers;
  if (with_remote) {
    config.filters["remote"] = [] { return std::make_shared<RemoteLogFilter>(); };
    config.handlers["remote"] = {.factory = [] { return std::make_shared<RemoteLogHandler>(); },
                                 .formatter = "message_only",
                                 .filters = {"remote"}};
    handlers.push_back("remote");
  }
  // Each logger lists its handlers itself and passes nothing up, so a record is not written a
  // second time by a parent with the same handlers.
  for (std::string_view name : {ROOT_LOGGER_NAME, HTTP_CLIENT_LOGGER_NAME, FILE_SYSTEM_LIBRARY_LOGGER_NAME}) {
    config.loggers[std::string(name)] = {.level = Level::WARNING, .handlers = handlers, .propagate = false};
  }
  return config;
}

// A failed assertion is logged on the library's root logger with the current stack.
void log_assertion_failure_on_library_root(const AssertionError& error) {
  Logger& logger = logger_named(DESKTOP_UTILS_ROOT_LOGGER_NAME);
  // Checked first because the arguments below, the description and the stack text, would be built
  // even for a record that is then dropped.
  if (!logger.is_enabled_for(Level::ERROR)) return;
  logger.log(Level::ERROR, {.location_override = LocationOverride{"quarn_assert", "", 0}},
             std::source_location::current(), "{}\nTraceback (most recent call last):\n{}", describe_exception(error),
             format_current_stack(2));
}

// Cuts at the last dot of the file name: "logs/Quarn Sync-4.0.8127.log" gives "logs/Quarn
// Sync-4.0.8127" and ".log". Joined again the parts equal the path, which the rotating handler
// relies on when it opens `filename` + `extension`.
std::pair<std::string, std::string> split_extension(const std::string& path) {
  std::filesystem::path p(path);
  std::string extension = p.extension().string();
  return {path.substr(0, path.size() - extension.size()), extension};
}

}  // namespace

LoggingConfig DEFAULT_LOGGING_CONFIG() { return make_config(true); }
LoggingConfig AUTOUPDATE_LOGGING_CONFIG() { return make_config(false); }

void configure_logging(const LoggingSetup& setup) {
  use_program_logger();
  // A copy, so the changes below do not reach the caller's description.
  LoggingConfig config = setup.base_logging_config ? *setup.base_logging_config : DEFAULT_LOGGING_CONFIG();
  const bool packaged = is_frozen_build();

  // A given level wins, then DEBUG in a developer's build. A packaged build without one keeps the
  // level of the description, WARNING by default. The library loggers are not affected.
  std::optional<Level> level = setup.logging_level;
  if (!level && !packaged) level = Level::DEBUG;
  if (level) config.loggers[std::string(ROOT_LOGGER_NAME)].level = *level;

  std::vector<std::string> extra_handlers;
  if (setup.log_file_sys_path) {
    // The factories capture copies of the path and the callback, so they do not depend on `setup`
    // staying alive.
    std::string path = *setup.log_file_sys_path;
    IsRolloverAllowedCallback allowed = setup.is_rollover_allowed_callback;
    HandlerConfig file{.formatter = "concise"};
    if (setup.use_switchable_log_handler) {
      file.factory = [path, allowed] { return std::make_shared<SwitchableFileHandler>(path, allowed); };
    } else {
      // Rotates every midnight in local time and opens the file at once, as the two false
      // arguments turn off delay and UTC.
      file.factory = [path, allowed] {
        auto [name, extension] = split_extension(path);
        return std::make_shared<ExtensionAwareTimedRotatingFileHandler>(name, allowed, "midnight", 1,
                                                                        LOG_FILE_BACKUP_COUNT, false, false, extension);
      };
    }
    config.handlers["file"] = std::move(file);
    extra_handlers.push_back("file");
  }
  // An explicit choice wins. The setting is read only in a packaged build, and an absent function
  // counts as off.
  bool console = setup.log_to_stdout
                     ? *setup.log_to_stdout
                     : !packaged || (setup.log_to_stdout_setting && setup.log_to_stdout_setting());
  if (console) extra_handlers.push_back("console");
  // Covers every logger of the description, including those of a caller's own. By default the
  // order becomes "remote", "file", "console".
  for (auto& [name, logger] : config.loggers) {
    logger.handlers.insert(logger.handlers.end(), extra_handlers.begin(), extra_handlers.end());
  }

  set_handler_error_policy(&handle_logging_error);
  set_assertion_failure_hook(&log_assertion_failure_on_library_root);
  config.stack_snapshot_threshold = Level::WARNING;
  dict_config(config);
  if (setup.redirect_stderr) redirect_stderr_to_log();
}

void set_sync_log_file_sys_path(const std::string& new_log_sys_path) {
  // Looks the handler up among those in use, so it has an effect only after configure_logging has
  // installed a switchable one.
  for (const auto& handler : logger_named(ROOT_LOGGER_NAME).relevant_handlers()) {
    if (auto* switchable = dynamic_cast<SwitchableFileHandler*>(handler.get())) {
      switchable->switch_log_file(new_log_sys_path);
    }
  }
}

void handle_logging_error(Handler& handler, const LogRecord& record, std::exception_ptr error) {
  if (!is_frozen_build()) std::rethrow_exception(error);
  // The reports below may reach the same failing handler again; this check ends that recursion.
  if (!handler.begin_handling_error()) return;
  try {
    std::string class_name = ExceptionInfo{error, {}}.class_name();
    Logger& engine = logger_named(ENGINE_ROOT_LOGGER_NAME);
    // The full report, with the exception attached, is kept from telemetry; the second one goes
    // there without the exception.
    engine.log(Level::WARNING, {.no_remote_log = true, .exception = error}, std::source_location::current(),
               "Error logging record: ex: {:>}, record: {}", class_name, record);
    // C++ exceptions do not carry the place they were thrown from.
    CallerLocation thrown_at = find_log_caller_location(std::source_location());
    engine.log(Level::WARNING, {.remote_log = true}, std::source_location::current(),
               "Error logging record: ex: {:>}, filename: {}, line: {}, record: {}", class_name, thrown_at.file,
               thrown_at.line, record);
  } catch (...) {
  }
  // Reached after a failed report too, since the catch above swallows everything. It must pair
  // with begin_handling_error, or the handler would stay marked as busy.
  handler.end_handling_error();
}

}  // namespace quarn::log
