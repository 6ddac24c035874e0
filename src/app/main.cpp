// Entry point of quarn-sync: loads the configuration, applies the command-line overrides, takes the
// single-instance lock (a second instance stops there), brings the stored data up to this release
// (the numbered migrations, before anything opens a database) and reports what this process would
// run as.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/process_utils.h"
#include "log/config.h"
#include "log/log.h"
#include "log/stream_to_logger.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_collector.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/active_migrations.h"
#include "sync/preferences_manager.h"
#include "platform/application_lock.h"
#include "util/platform_utils.h"
#include "util/version_utils.h"

namespace {

constexpr std::string_view kProgram = "quarn-sync";

constexpr std::string_view kUsage =
    "Usage: quarn-sync [-o \"KEY=VALUE ...\"] [-v] [-q] [-lf FILE] [--logs-folder DIR] [--version] [--help]\n"
    "\n"
    "Keeps a local folder in two-way sync with a folder tree on the service.\n"
    "\n"
    "Options:\n"
    "  -o, --override \"KEY=VALUE ...\"  override configuration settings: blank-separated KEY=VALUE\n"
    "                                 tokens with shell-like quoting; values are JSON unless the\n"
    "                                 setting holds a text. Only some settings may be overridden.\n"
    "  -v, --verbose                  increase logging verbosity\n"
    "  -q, --quiet                    suppress all but the most important logs\n"
    "  -lf, --log-file-sys-path FILE  specify log file path. Defaults to system app data folder.\n"
    "      --logs-folder DIR          write the log to \"<app name>-<version>.log\" in DIR (made when\n"
    "                                 missing) in place of the application's logs folder, rotated daily\n"
    "      --version                  print the version and exit\n"
    "  -h, --help                     print this help and exit\n"
    "\n"
    "Environment:\n"
    "  SYNC_MODE  the run mode: unset or GEN4 (mirror a folder tree), or QUARN_DESKTOP (serve the drive)\n"
    "  SYNC_ENV   the environment whose configuration layer applies (for example PINDLE)\n";

struct CommandLine {
  std::vector<std::string> overrides;
  std::optional<std::string> logs_folder;
  std::optional<std::string> log_file_sys_path;
  bool verbose = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      command_line.help = true;
    } else if (argument == "--version") {
      command_line.version = true;
    } else if (argument == "-o" || argument == "--override") {
      if (i + 1 == argc) throw UsageError(fmt::format("option {} needs a value", argument));
      command_line.overrides.emplace_back(argv[++i]);
    } else if (argument == "--logs-folder") {
      if (i + 1 == argc) throw UsageError(fmt::format("option {} needs a value", argument));
      command_line.logs_folder = argv[++i];
    } else if (argument == "-lf" || argument == "--log-file-sys-path") {
      if (i + 1 == argc) throw UsageError(fmt::format("option {} needs a value", argument));
      command_line.log_file_sys_path = argv[++i];
    } else if (argument == "-v" || argument == "--verbose") {
      command_line.verbose = true;
    } else if (argument == "-q" || argument == "--quiet") {
      command_line.quiet = true;
    } else if (argument.starts_with("--override=")) {
      command_line.overrides.emplace_back(argument.substr(std::string_view("--override=").size()));
    } else if (argument.starts_with("-o") && argument.size() > 2) {
      command_line.overrides.emplace_back(argument.substr(2));
    } else {
      throw UsageError(fmt::format("unrecognised argument {}", argument));
    }
  }
  return command_line;
}

// The logging set-up at start: the level from `logs.default_level`, DEBUG with --verbose, FATAL
// with --quiet (which wins); with a log file on the command line the switchable handler on it, else
// "<app name>-<version>.log" in the logs folder (made when missing) with the daily rotating handler,
// whose rotation is always allowed.
void configure_sync_app(const CommandLine& command_line) {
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

int run(const CommandLine& command_line) {
  quarn::Environment::verify_mode();
  auto& configuration = quarn::Configuration::get_shared_instance();
  if (command_line.version) {
    fmt::print("{} {}\n", configuration.get_string("client.app_name"), quarn::current_version());
    return 0;
  }
  configure_sync_app(command_line);
  const std::string app_name = configuration.get_string("client.app_name");
  const quarn::Version version = quarn::current_version();
  QLOG_INFO("Starting {} {}", app_name, version);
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
  const auto layer = quarn::Environment::environment_module_path();
  fmt::print("{} {} ({})\n", app_name, version, configuration.get_string("client.app_sha1"));
  fmt::print("Run mode: {}\n", quarn::Environment::is_quarn_desktop() ? quarn::Modes::QUARN_DESKTOP : quarn::Modes::GEN4);
  fmt::print("Environment layer: {}\n", layer ? *layer : std::string("none"));
  fmt::print("Platform: {} ({}; {})\n", quarn::get_os_string(), quarn::get_user_friendly_os_string(),
             quarn::platform_utils::get_processor_string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone (standard error while it is captured, a socket of the
  // network layer) fails with EPIPE; it never ends the process.
  quarn::ignore_broken_pipe_signal();
  try {
    const CommandLine command_line = parse_command_line(argc, argv);
    if (command_line.help) {
      fmt::print("{}", kUsage);
      return 0;
    }
    return run(command_line);
  } catch (const UsageError& error) {
    fmt::print(stderr, "{}: {}\nTry '{} --help' for more information.\n", kProgram, error.what(), kProgram);
    return 2;
  } catch (const std::exception& error) {
    quarn::log::restore_stderr();  // the user sees why the program stopped
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return 1;
  } catch (...) {
    fmt::print(stderr, "{}: unexpected failure\n", kProgram);
    return 1;
  }
}
