// Entry point of quarn-sync: installs the unhandled-exception handler, reads the command line,
// loads the configuration and the logging, waits for a parent process given with -ppid, applies the
// command-line overrides, takes the single-instance lock (a second instance stops there), brings the
// stored data up to this release (the numbered migrations, before anything opens a database) and
// reports what this process would run as.
//
// Every failure that escapes reaches the unhandled-exception handler (the catch-all here, or its
// std::set_terminate hook): before the start-up is complete it exits with -1 (seen as 255).
#include <cstdio>
#include <exception>
#include <iostream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/process_utils.h"
#include "app/command_line_parser.h"
#include "app/parent_process.h"
#include "app/password_source.h"
#include "app/shutdown_action.h"
#include "app/sync_app_terminator.h"
#include "app/unhandled_exception_handler.h"
#include "log/config.h"
#include "log/log.h"
#include "log/stream_to_logger.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_collector.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/active_migrations.h"
#include "sync/preferences_manager.h"
#include "platform/application_lock.h"
#include "util/localization_utils.h"
#include "util/platform_utils.h"
#include "util/version_utils.h"

namespace {

constexpr std::string_view kProgram = "quarn-sync";

// The logging set-up at start: the level from `logs.default_level`, DEBUG with --verbose, FATAL
// with --quiet (which wins); with a log file on the command line the switchable handler on it, else
// "<app name>-<version>.log" in the logs folder (made when missing) with the daily rotating handler,
// whose rotation is always allowed.
void configure_logging(const quarn::ParsedArguments& command_line) {
  auto& configuration = quarn::Configuration::get_shared_instance();
  auto level = quarn::log::level_from_name(configuration.get_string("logs.default_level"))
                   .value_or(quarn::log::Level::DEBUG);
  if (command_line.verbose) level = quarn::log::Level::DEBUG;
  if (command_line.quiet) level = quarn::log::Level::FATAL;

  quarn::log::LoggingSetup setup{.logging_level = level, .log_to_stdout_setting = [] {
                                   return quarn::Configuration::get_shared_instance().get_bool("logs.log_to_stdout");
                                 }};
  if (command_line.log_file_sys_path) {
    const std::filesystem::path file = std::filesystem::absolute(*command_line.log_file_sys_path);
    // Every level made here is private to the user: the log holds the user's activity.
    if (file.has_parent_path()) quarn::make_private_directories(file.parent_path().string());
    setup.log_file_sys_path = file.string();
    setup.use_switchable_log_handler = true;
  } else {
    std::filesystem::path folder;
    if (command_line.logs_folder) {
      folder = std::filesystem::absolute(*command_line.logs_folder);
      quarn::make_private_logs_folder(folder.string());
    } else {
      folder = quarn::FileManager::get_directory_sys_path(quarn::DirectoryType::SYNC_LOGS_DIRECTORY, true).value();
    }
    setup.log_file_sys_path =
        (folder / fmt::format("{}-{}.log", configuration.get_string("client.app_name"), quarn::current_version()))
            .string();
  }
  quarn::log::configure_logging(setup);
}

// Every database file gets its policy (journal mode, locking, integrity check) from its location.
void register_database_locations() {
  using quarn::DBFileKind;
  using quarn::FileType;
  const std::pair<DBFileKind, std::string_view> files[] = {
      {DBFileKind::DATABASE_FILE, FileType::DATABASE_FILE},
      {DBFileKind::MONITOR_STATE_DATABASE_FILE, FileType::MONITOR_STATE_DATABASE_FILE},
      {DBFileKind::ITEM_STATUS_DATABASE_FILE, FileType::ITEM_STATUS_DATABASE_FILE},
      {DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, FileType::LOCAL_STATE_STORE_DATABASE_FILE},
      {DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, FileType::METRICS_COLLECTOR_DATABASE_FILE},
  };
  for (const auto& [kind, file_type] : files) {
    quarn::DBFilePolicies::set_location(kind, quarn::FileManager::get_file_sys_path(file_type, false));
  }
}

// Shows an alert: the user sees why the program stops.
void alert(const std::string& title, const std::string& text) {
  quarn::log::restore_stderr();
  fmt::print(stderr, "{}\n{}\n", title, text);
}

// Runs the migrations; false when the application must stop (the user has been told why).
bool run_required_migrations(const std::string& app_name) {
  const std::string company = quarn::Configuration::get_shared_instance().get_string("client.company");
  try {
    quarn::MigrationRunner(quarn::active_migrations()).run_required_migrations();
    return true;
  } catch (const quarn::DatabaseDamagedError& error) {
    // Not a matter of versions: the file itself is damaged. It is kept for the user as it is.
    QLOG_ERROR("The database file {} is damaged: {}. It is kept as it is; the application cannot start.",
               error.sys_path(), error.fault());
    alert(fmt::format("{} cannot open its data", app_name),
          fmt::format("The database file {} is damaged: {}. The file has been kept as it is. Please report this issue "
                      "to the {} User Services team.",
                      error.sys_path(), error.fault(), company));
  } catch (const quarn::DownMigrationNotSupportedError& error) {
    QLOG_WARNING("Running an old version of Sync: {}", error.what());
    alert(fmt::format("Upgrade to a newer version of {}", app_name),
          fmt::format("Your system is running an old version of {}. Visit the {} web site to download and install the "
                      "latest version.",
                      app_name, company));
  } catch (const std::exception& error) {
    QLOG_ERROR("Unexpected exception from a migration. Nothing we can do but die: {}", error.what());
    alert(fmt::format("{} hit an unexpected problem", app_name),
          fmt::format("Unfortunately, this means you will have to manually upgrade to a newer release once this issue "
                      "is resolved. Please report this issue to the {} User Services team.",
                      company));
  }
  return false;
}

// The profiler switches of the command line.
void configure_profiler(const quarn::ParsedArguments& command_line) {
  auto& configuration = quarn::Configuration::get_shared_instance();
  if (command_line.process_sample) configuration.set("profiler.cpu.process_sampler.enabled", true);
  if (command_line.call_graph_profile) configuration.set("profiler.cpu.call_graph.enabled", true);
}

// Waits for the process given with -ppid; false when it is still alive (the caller ends the process).
bool wait_for_parent_process(const quarn::ParsedArguments& command_line,
                             const std::optional<quarn::os::ProcessHandle>& parent) {
  if (!command_line.parent_process_id) return true;
  const pid_t pid = *command_line.parent_process_id;
  QLOG_INFO("Before starting sync application, wait until parent process: {} dies", pid);
  if (parent && !quarn::kill_after_wait(*parent)) {
    QLOG_ERROR("Parent process: {} did not quit. Exit current sync application.", pid);
    return false;
  }
  QLOG_INFO("Parent process: {} successfully quit", pid);
  return true;
}

// The start-up is complete (where the application object is built): from now on a crash ends the
// process through the terminator, with its report.
void set_termination_callback() {
  quarn::UnhandledExceptionHandler::get_shared_instance().set_termination_callback(
      [](std::string_view action, const std::string& title, const std::string& message) {
        quarn::SyncAppTerminator::terminate(action, title, message);
      });
}

int run(const quarn::ParsedArguments& command_line, const std::optional<quarn::os::ProcessHandle>& parent) {
  quarn::Environment::verify_mode();
  auto& configuration = quarn::Configuration::get_shared_instance();
  if (command_line.version) {
    fmt::print("{} {}\n", configuration.get_string("client.app_name"), quarn::current_version());
    return 0;
  }
  configure_logging(command_line);
  configure_profiler(command_line);
  const std::string app_name = configuration.get_string("client.app_name");
  const quarn::Version version = quarn::current_version();
  QLOG_INFO("Starting {} {}", app_name, version);
  QLOG_INFO("Launching {}", app_name);
  for (int i = 0; i < 3; ++i) QLOG_INFO("{}", std::string(80, '#'));
  if (command_line.compile_mode) {
    QLOG_INFO("Application started in compile mode.  Quitting....");
    return 0;
  }
  if (!wait_for_parent_process(command_line, parent)) {
    const auto fill = [&](std::string_view templ) { return fmt::format(fmt::runtime(quarn::L(templ)), app_name); };
    quarn::SyncAppTerminator::terminate(quarn::ShutdownAction::PROMPT_TO_UPLOAD_LOGS, fill("{} could not be restarted"),
                                        fill("Quit and relaunch {}."));
  }
  auto& parser = quarn::CommandLineParser::get_shared_instance();
  QLOG_INFO("Calling start_application: {}", quarn::masked_arguments(parser.arguments(), command_line));
  const std::optional<std::string> password = quarn::read_command_line_password(command_line, std::cin);
  if (password) QLOG_INFO("A password is given for the direct sign-in of {}", command_line.username.value_or("(no user name)"));
  for (const std::string& text : command_line.overrides) configuration.override_setting(text);
  // Before anything touches the data: a second instance must not migrate what the first one uses.
  if (!quarn::get_application_file_lock()) {
    const std::string message = fmt::format("Another instance of {} is already running.", app_name);
    QLOG_WARNING("{}", message);
    alert(message, fmt::format("This {} stops; the running one goes on.", app_name));
    return 0;
  }
  register_database_locations();
  // From here on application metrics and telemetry log records are aggregated into "metrics.db".
  quarn::MetricsCollector::install_as_sink();
  quarn::set_sync_root_source(std::make_shared<quarn::PreferencesSyncRootSource>());
  if (!run_required_migrations(app_name)) return 1;
  set_termination_callback();
  const auto layer = quarn::Environment::environment_module_path();
  fmt::print("{} {} ({})\n", app_name, version, configuration.get_string("client.app_sha1"));
  fmt::print("Run mode: {}\n", quarn::Environment::is_quarn_desktop() ? quarn::Modes::QUARN_DESKTOP : quarn::Modes::GEN4);
  fmt::print("Environment layer: {}\n", layer ? *layer : std::string("none"));
  fmt::print("Platform: {} ({}; {})\n", quarn::get_os_string(), quarn::get_user_friendly_os_string(),
             quarn::platform_utils::get_processor_string());
  return 0;
}

}  // namespace

int main() {
  // A write to a pipe whose reader has gone (standard error while it is captured, a socket of the
  // network layer) fails with EPIPE; it never ends the process.
  quarn::ignore_broken_pipe_signal();
  // Before any thread: large reads of the databases reuse the memory earlier ones freed.
  quarn::keep_freed_memory_for_reuse();
  try {
    quarn::UnhandledExceptionHandler::init_shared_instance();
    // A malformed command line ends the process here (exit code 2), and -h (0).
    const quarn::ParsedArguments& command_line = quarn::CommandLineParser::get_shared_instance().parsed_arguments();
    // At once: the process of that id is still the one given.
    const std::optional<quarn::os::ProcessHandle> parent = quarn::take_parent_process(command_line.parent_process_id);
    const int exit_code = run(command_line, parent);
    quarn::log::flush_all_handlers();
    return exit_code;
  } catch (const quarn::PasswordSourceError& error) {
    quarn::log::restore_stderr();  // bad input: the user sees why, and nothing is lost
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return 2;
  } catch (...) {
    if (!quarn::UnhandledExceptionHandler::is_inited()) throw;  // std::terminate: the process ends
    quarn::UnhandledExceptionHandler::get_shared_instance().report_current_exception();
    return quarn::ShutdownAction::exit_code(quarn::ShutdownAction::PROMPT_TO_UPLOAD_LOGS);
  }
}
