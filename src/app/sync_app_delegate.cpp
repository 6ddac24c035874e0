#include "app/sync_app_delegate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string_view>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line_parser.h"
#include "app/authentication_notifications.h"
#include "app/command_line_progress.h"
#include "app/diagnostic_reporter.h"
#include "app/parent_process.h"
#include "app/password_source.h"
#include "app/question_prefs.h"
#include "app/remote_control_key.h"
#include "app/shutdown_action.h"
#include "app/sync_app_notification.h"
#include "app/sync_app_restarter.h"
#include "app/sync_app_terminator.h"
#include "app/sync_framework_controller.h"
#include "app/unhandled_exception_handler.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db.h"
#include "desktop_utils/log/handler.h"
#include "desktop_utils/thread_utils.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/process_utils.h"
#include "log/config.h"
#include "log/log.h"
#include "log/stream_to_logger.h"
#include "util/app_metric_sink.h"
#include "oracle/oracle.h"
#include "os/fatal_signals.h"
#include "os/single_instance.h"
#include "platform/application_lock.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_collector.h"
#include "sync/core/disk_full_pause.h"
#include "sync/core/sync_thread.h"
#include "sync/gen3_migration/gen3_migration.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/active_migrations.h"
#include "sync/preferences_manager.h"
#include "util/localization_utils.h"
#include "util/platform_utils.h"
#include "util/sync_root.h"
#include "util/version_utils.h"

namespace quarn {
namespace {

constexpr std::string_view kProgram = "quarn-sync";

const ParsedArguments& command_line() { return CommandLineParser::get_shared_instance().parsed_arguments(); }
Configuration& config() { return Configuration::get_shared_instance(); }
std::string app_name() { return config().get_string("client.app_name"); }

// The single-instance host's thread is named so in the log, also while the program's handler runs.
constexpr const char* kInstanceHostThreadName = "SingleInstanceHost";

// What the single-instance host's thread reports, logged at its level.
void log_instance_host_report(const os::HostReport& report) {
  const ThreadRegistration thread(kInstanceHostThreadName);
  switch (report.level) {
    case os::HostReport::Level::debug:
      QLOG_DEBUG("{}", report.text);
      break;
    case os::HostReport::Level::info:
      QLOG_INFO("{}", report.text);
      break;
    case os::HostReport::Level::warning:
      QLOG_WARNING("{}", report.text);
      break;
    case os::HostReport::Level::error:
      QLOG_ERROR("{}", report.text);
      break;
  }
}

// The hand-over socket of the instance that holds the application lock of this data folder: a
// second instance stopped by that lock hands its command line to that instance, never to one of
// the same user that runs with another HOME. Where the data folder or the runtime folder cannot be
// had, the socket path stays empty (the per-user default), and listening on it reports why.
os::SingleInstanceHostOptions instance_host_options() {
  os::SingleInstanceHostOptions options;
  try {
    options.socket_path =
        os::single_instance_socket_path(std::filesystem::path(get_application_lock_file_sys_path()).parent_path());
  } catch (const std::exception& error) {
    QLOG_WARNING("No hand-over socket for this data folder: {}", error.what());
  }
  options.report = log_instance_host_report;
  return options;
}

// Starts the host; its handler runs `handle` under the host thread's name.
void listen_for_other_instances(os::SingleInstanceHost& host,
                                std::function<void(const std::vector<std::string>&)> handle) {
  host.listen([handle = std::move(handle)](std::vector<std::string> arguments) {
    const ThreadRegistration thread(kInstanceHostThreadName);
    handle(arguments);
  });
  QLOG_INFO("Listening for other instances on {}", host.socket_path().string());
}

void stop_listening_for_other_instances(os::SingleInstanceHost& host) {
  switch (host.stop()) {
    case os::HostStop::not_listening:
      break;
    case os::HostStop::stopped:
      QLOG_INFO("Stopped listening for other instances on {}", host.socket_path().string());
      break;
    case os::HostStop::thread_still_running:
      QLOG_ERROR("The single-instance host's thread did not end in time");
      break;
  }
}

// Why a hand-over to the running instance did not happen.
void log_hand_over_failure(const os::HandOverResult& result) {
  using Failure = os::HandOverResult::Failure;
  switch (result.failure) {
    case Failure::none:
      break;
    case Failure::no_instance:
      QLOG_DEBUG("No running instance listens on {}", result.detail);
      break;
    case Failure::unreachable:
      QLOG_WARNING("Cannot reach the running instance: {}", result.detail);
      break;
    case Failure::socket_setup:
      QLOG_WARNING("Cannot hand the command line over: {}", result.detail);
      break;
    case Failure::not_taken:
      QLOG_WARNING("The running instance did not take the command line: {}", result.detail);
      break;
  }
}

// The signals that end the program in order, and the one that wakes the main thread for a shutdown
// request. Blocked in every thread (set before the first thread starts); only the main thread's
// wait takes them.
sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

void block_end_signals() {
  const sigset_t set = end_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signal whose action is "ignore" (what a shell gives the programs it starts in the background)
  // would be discarded before the wait could take it; blocked, the default action never runs.
  for (const int signal_number : {SIGINT, SIGTERM, SIGUSR1}) ::signal(signal_number, SIG_DFL);
}

// A shutdown request (a restart, a quit of the user interface) reaches the main thread's wait.
std::atomic<bool> g_shutdown_requested{false};

void request_main_thread_shutdown() {
  g_shutdown_requested = true;
  ::kill(::getpid(), SIGUSR1);
}

// Waits on the main thread for SIGINT, SIGTERM or a shutdown request; returns the signal taken.
int wait_for_end_signal() {
  const sigset_t set = end_signals();
  for (;;) {
    const int signal_number = ::sigwaitinfo(&set, nullptr);
    if (signal_number > 0) return signal_number;
  }
}

// The logging set-up: the level from `logs.default_level`, DEBUG with --verbose, FATAL with --quiet
// (which wins); with a log file on the command line the switchable handler on it, else
// "<app name>-<version>.log" in the logs folder (made when missing). Returns the log file.
std::string configure_logging(const ParsedArguments& arguments, std::function<bool()> rollover_allowed,
                              std::optional<bool> log_to_stdout) {
  auto level = log::level_from_name(config().get_string("logs.default_level")).value_or(log::Level::DEBUG);
  if (arguments.verbose) level = log::Level::DEBUG;
  if (arguments.quiet) level = log::Level::FATAL;

  log::LoggingSetup setup{.logging_level = level, .log_to_stdout_setting = [] {
                            return Configuration::get_shared_instance().get_bool("logs.log_to_stdout");
                          }};
  if (rollover_allowed) setup.is_rollover_allowed_callback = std::move(rollover_allowed);
  setup.log_to_stdout = log_to_stdout;
  if (arguments.log_file_sys_path) {
    const std::filesystem::path file = std::filesystem::absolute(*arguments.log_file_sys_path);
    // Every level made here is private to the user: the log holds the user's activity.
    if (file.has_parent_path()) make_private_directories(file.parent_path().string());
    setup.log_file_sys_path = file.string();
    setup.use_switchable_log_handler = true;
  } else {
    std::filesystem::path folder;
    if (arguments.logs_folder) {
      folder = std::filesystem::absolute(*arguments.logs_folder);
      make_private_logs_folder(folder.string());
    } else {
      folder = FileManager::get_directory_sys_path(DirectoryType::SYNC_LOGS_DIRECTORY, true).value();
    }
    setup.log_file_sys_path = (folder / fmt::format("{}-{}.log", app_name(), current_version())).string();
  }
  log::configure_logging(setup);
  return *setup.log_file_sys_path;
}

// Every database file gets its policy (journal mode, locking, integrity check) from its location.
void register_database_locations() {
  const std::pair<DBFileKind, std::string_view> files[] = {
      {DBFileKind::DATABASE_FILE, FileType::DATABASE_FILE},
      {DBFileKind::MONITOR_STATE_DATABASE_FILE, FileType::MONITOR_STATE_DATABASE_FILE},
      {DBFileKind::ITEM_STATUS_DATABASE_FILE, FileType::ITEM_STATUS_DATABASE_FILE},
      {DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, FileType::LOCAL_STATE_STORE_DATABASE_FILE},
      {DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, FileType::METRICS_COLLECTOR_DATABASE_FILE},
  };
  for (const auto& [kind, file_type] : files) {
    DBFilePolicies::set_location(kind, FileManager::get_file_sys_path(file_type, false));
  }
}

// The message dialog of a run without a user interface: the original standard error.
void show_message(const std::string& title, const std::string& text) {
  log::restore_stderr();
  fmt::print(stderr, "{}\n{}\n", title, text);
}

// The run_app steps before the start: the launch lines, compile mode, the parent process, the
// overrides, the masked argument list. False when the process is to end normally now (-cm).
bool run_app_prologue(const std::optional<os::ProcessHandle>& parent) {
  const ParsedArguments& arguments = command_line();
  QLOG_INFO("Starting {} {}", app_name(), current_version());
  QLOG_INFO("Launching {}", app_name());
  for (int i = 0; i < 3; ++i) QLOG_INFO("{}", std::string(80, '#'));
  if (arguments.compile_mode) {
    QLOG_INFO("Application started in compile mode.  Quitting....");
    return false;
  }
  // The overrides first: they may set the bounds of the wait below and the service's addresses.
  for (const std::string& text : arguments.overrides) config().override_setting(text);
  if (arguments.parent_process_id) {
    const pid_t pid = *arguments.parent_process_id;
    QLOG_INFO("Before starting sync application, wait until parent process: {} dies", pid);
    const std::chrono::duration<double> wait(config().get_double("client.parent_process_wait_time"));
    if (parent && !kill_after_wait(*parent, wait)) {
      QLOG_ERROR("Parent process: {} did not quit. Exit current sync application.", pid);
      const auto fill = [](std::string_view templ) { return fmt::format(fmt::runtime(L(templ)), app_name()); };
      SyncAppTerminator::terminate(ShutdownAction::PROMPT_TO_UPLOAD_LOGS, fill("{} could not be restarted"),
                                   fill("Quit and relaunch {}."));
    }
    QLOG_INFO("Parent process: {} successfully quit", pid);
  }
  QLOG_INFO("Calling start_application: {}", arguments_for_log());
  return true;
}

// The log file the desktop program's logging set-up chose (standard output carries only its
// warnings, so the report names where the rest goes). Set on the main thread before the run loop.
std::string g_desktop_log_file;

// The report of what this process runs as, on standard output once the start-up is done; the log
// file too when one is given.
void print_start_report(const std::string& log_file = {}) noexcept try {
  const auto layer = Environment::environment_module_path();
  fmt::print("{} {} ({})\n", app_name(), current_version(), config().get_string("client.app_sha1"));
  fmt::print("Run mode: {}\n", Environment::is_quarn_desktop() ? Modes::QUARN_DESKTOP : Modes::GEN4);
  fmt::print("Environment layer: {}\n", layer ? *layer : std::string("none"));
  if (!log_file.empty()) fmt::print("Log file: {}\n", log_file);
  fmt::print("Platform: {} ({}; {})\n", get_os_string(), get_user_friendly_os_string(),
             platform_utils::get_processor_string());
  std::fflush(stdout);
} catch (const std::exception& error) {
  // Nobody reads the output (a closed pipe): the program runs on.
  QLOG_WARNING("The start report could not be written: {}", error.what());
}

// "Signed in as <login>, syncing <folder>" on standard output; a folder below the home folder is
// written from "~".
void print_signed_in_line() noexcept try {
  const std::string login = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  std::string folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or("");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    std::string prefix(home);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (folder.starts_with(prefix + "/")) folder = "~" + folder.substr(prefix.size());
  }
  fmt::print("Signed in as {}, syncing {}\n", printable_on_terminal(login), printable_on_terminal(folder));
  std::fflush(stdout);
} catch (const std::exception& error) {
  QLOG_WARNING("The signed-in line could not be written: {}", error.what());
}

// The path given with `--open-file PATH` (or `--open-file=PATH`) in a handed-over command line.
std::optional<std::string> open_file_argument(const std::vector<std::string>& arguments) {
  constexpr std::string_view option = "--open-file";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == option && i + 1 < arguments.size()) return arguments[i + 1];
    if (argument.starts_with(std::string(option) + "=")) return argument.substr(option.size() + 1);
  }
  return std::nullopt;
}

// A handed-over command line as the log may show it (all of it masked when it cannot be parsed).
std::vector<std::string> masked_handed_over_arguments(const std::vector<std::string>& arguments) {
  try {
    return masked_arguments(arguments, parse_arguments(arguments));
  } catch (const CommandLineError&) {
    return std::vector<std::string>(arguments.size(), std::string(kPasswordMask));
  }
}

// The UI manager of the desktop program while it has no user interface of its own: a second
// instance's `--open-file PATH` opens the item's page on the service; everything else does nothing.
class HeadlessUIManager final : public SyncAppUIManager {
 public:
  explicit HeadlessUIManager(SyncApp& sync_app) : sync_app_(sync_app) {}
  void handle_startup_again(const std::vector<std::string>& arguments) override {
    if (const auto path = open_file_argument(arguments)) sync_app_.view_on_quarn(*path);
  }

 private:
  SyncApp& sync_app_;
};

// The migrations; false when they failed (the user has been told why).
bool run_required_migrations() {
  const std::string name = app_name();
  const std::string company = config().get_string("client.company");
  try {
    MigrationRunner(active_migrations()).run_required_migrations();
    return true;
  } catch (const DatabaseDamagedError& error) {
    // Not a matter of versions: the file itself is damaged. It is kept for the user as it is.
    QLOG_ERROR("The database file {} is damaged: {}. It is kept as it is; the application cannot start.",
               error.sys_path(), error.fault());
    show_message(fmt::format("{} cannot open its data", name),
                 fmt::format("The database file {} is damaged: {}. The file has been kept as it is. Please report "
                             "this issue to the {} User Services team.",
                             error.sys_path(), error.fault(), company));
  } catch (const DownMigrationNotSupportedError& error) {
    QLOG_WARNING("Running an old version of Sync: {}", error.what());
    show_message(fmt::format("Upgrade to a newer version of {}", name),
                 fmt::format("Your system is running an old version of {}. Visit the {} web site to download and "
                             "install the latest version.",
                             name, company));
  } catch (const std::exception& error) {
    QLOG_WARNING("Unexpected exception from a migration. Nothing we can do but die: {}", error.what());
    show_message(fmt::format("{} hit an unexpected problem", name),
                 fmt::format("Unfortunately, this means you will have to manually upgrade to a newer release once "
                             "this issue is resolved. Please report this issue to the {} User Services team.",
                             company));
  }
  return false;
}

// The user is told that another instance runs (this one stops).
void tell_another_instance_runs() {
  const std::string name = app_name();
  show_message(name, fmt::format("Another instance of {} is already running.", name));
}

// The drive mode does not start beside a running mirror-mode instance of the same user: the user
// is told so (this one stops).
bool mirror_mode_instance_blocks_start() {
  if (!Environment::is_quarn_desktop() || !mirror_mode_instance_runs()) return false;
  QLOG_INFO("Quarn Sync runs in the mirror mode, so this instance will quit");
  show_message(app_name(), MIRROR_MODE_RUNS_MESSAGE);
  return true;
}

// The steps of both entries once the single-instance lock is held: every database file's place,
// the telemetry sink, the sync root's source, and the migrations, before anything reads the
// preferences. False when the stored data cannot be used (the user has been told why).
bool prepare_stored_data() {
  register_database_locations();
  // From here on application metrics and telemetry log records are aggregated into "metrics.db".
  MetricsCollector::install_as_sink();
  set_sync_root_source(std::make_shared<PreferencesSyncRootSource>());
  return run_required_migrations();
}

// The question preferences over the shared preferences, handed the broker.
std::shared_ptr<QuestionPrefs> make_question_prefs(Oracle& oracle) {
  auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance(),
                                                        installed_app_metric_sink());
  question_prefs->set_oracle(oracle);
  return question_prefs;
}

// The password of a direct sign-in from its safe source (the log says only that there is one).
std::optional<std::string> read_sign_in_password() {
  std::optional<std::string> password = read_command_line_password(command_line(), std::cin);
  if (password) {
    QLOG_INFO("A password is given for the direct sign-in of {}", command_line().username.value_or("(no user name)"));
  }
  return password;
}

// How a command-line run ends when a failure reaches the unhandled-exception handler: the log is
// written out, one line on the original standard error says what failed (the crash, or the known
// problem of the system that stopped the run) and which log holds the report, and the process ends
// with `kExitCommandLineCrash`. `log_file`: none until the log is set up.
UnhandledExceptionHandler::TerminationCallback command_line_run_termination(std::optional<std::string> log_file) {
  return [log_file = std::move(log_file)](std::string_view action, const std::string& title,
                                          const std::string& message) {
    try {
      log::flush_all_handlers();
      std::fflush(stdout);
      std::string what = action == ShutdownAction::EXPLAIN_SYSTEM_ISSUE
                             ? fmt::format("{} {}", title, message)
                             : fmt::format("{} quit unexpectedly: {}", app_name(), title);
      // One line: the explanation's paragraphs run on.
      std::replace(what.begin(), what.end(), '\n', ' ');
      std::string line = printable_on_terminal(what);
      if (log_file) line += fmt::format(" (the report is in the log {})", printable_on_terminal(*log_file));
      log::write_all(log::original_stderr_fd(), line + "\n");
    } catch (...) {
      // The run ends with its code whatever the report did.
    }
    ::_exit(kExitCommandLineCrash);
  };
}

// Runs a whole entry: everything that escapes reaches the unhandled-exception handler.
template <typename Body>
int guarded_entry(Body body) {
  block_end_signals();
  // A write to a pipe whose reader has gone fails with EPIPE; it never ends the process.
  ignore_broken_pipe_signal();
  // Before any thread: large reads of the databases reuse the memory earlier ones freed.
  keep_freed_memory_for_reuse();
  // Before any thread or child process: what the control key variable holds stays in this process.
  RemoteControlKey::take_from_environment();
  try {
    UnhandledExceptionHandler::init_shared_instance();
    // A malformed command line ends the process here (exit code 2), and -h (0).
    const ParsedArguments& arguments = command_line();
    // At once: the process of that id is still the one given.
    const std::optional<os::ProcessHandle> parent = take_parent_process(arguments.parent_process_id);
    Environment::verify_mode();
    if (arguments.version) {
      fmt::print("{} {}\n", app_name(), current_version());
      return 0;
    }
    const int exit_code = body(parent);
    log::flush_all_handlers();
    return exit_code;
  } catch (const PasswordSourceError& error) {
    log::restore_stderr();  // bad input: the user sees why, and nothing is lost
    fmt::print(stderr, "{}: {}\n", kProgram, error.what());
    return 2;
  } catch (...) {
    if (!UnhandledExceptionHandler::is_inited()) throw;  // std::terminate: the process ends
    UnhandledExceptionHandler::get_shared_instance().report_current_exception();
    return ShutdownAction::exit_code(ShutdownAction::PROMPT_TO_UPLOAD_LOGS);
  }
}

}  // namespace

std::vector<std::string> arguments_for_log() {
  auto& parser = CommandLineParser::get_shared_instance();
  return masked_arguments(parser.arguments(), parser.parsed_arguments());
}

// -------------------------------------------------------------------------------------------------
// The process configuration

std::string SyncAppDelegate::configure_sync_app(std::function<bool()> is_logging_rollover_allowed_callback,
                                                std::optional<bool> log_to_stdout) {
  if (!UnhandledExceptionHandler::is_inited()) UnhandledExceptionHandler::init_shared_instance();
  const ParsedArguments& arguments = command_line();
  std::string log_file = configure_logging(arguments, std::move(is_logging_rollover_allowed_callback), log_to_stdout);
  if (arguments.process_sample) config().set("profiler.cpu.process_sampler.enabled", true);
  if (arguments.call_graph_profile) config().set("profiler.cpu.call_graph.enabled", true);
  if (arguments.profile_snapshot_period) {
    if (*arguments.profile_snapshot_period >= 1) {
      config().set("profiler.cpu.process_sampler.sample_interval", *arguments.profile_snapshot_period);
    } else {
      QLOG_WARNING("The profile snapshot period must be at least 1 s; {} is ignored", *arguments.profile_snapshot_period);
    }
  }
  return log_file;
}

int SyncAppDelegate::main(ViewOnQuarnFactory view_on_quarn, DriveChannelFactory drive_channel,
                          DesktopUIFactory desktop_ui, UIChannelFactory ui_channel) {
  view_on_quarn_factory_ = std::move(view_on_quarn);
  drive_channel_factory_ = std::move(drive_channel);
  desktop_ui_factory_ = std::move(desktop_ui);
  ui_channel_factory_ = std::move(ui_channel);
  return guarded_entry([](const std::optional<os::ProcessHandle>& parent) {
    g_desktop_log_file = configure_sync_app();
    if (!run_app_prologue(parent)) return 0;
    // start_application: the delegate's constructor runs the start-up and the run loop.
    WindowsSyncAppDelegate delegate;
    return delegate.exit_code();
  });
}

// -------------------------------------------------------------------------------------------------
// The common start-up

SyncAppDelegate::SyncAppDelegate() { log::get_logger().log_memory_usage(); }

SyncAppDelegate::~SyncAppDelegate() = default;

bool SyncAppDelegate::is_ui_visible() const { return ui_manager_ ? ui_manager_->is_visible() : command_line().maximized; }

void SyncAppDelegate::restart() {
  // The relauncher starts the program again once this process has ended (the restarter then asks
  // for the orderly shutdown); without it the program can only end.
  try {
    SyncAppRestarter().restart();
  } catch (const std::exception& error) {
    QLOG_ERROR("The program cannot be started again ({}): it shuts down", error.what());
    request_main_thread_shutdown();
  }
}

void SyncAppDelegate::update_number_of_items_remaining_to_sync(std::int64_t count) {
  if (ui_manager_) ui_manager_->update_number_of_items_remaining_to_sync(count);
}

bool SyncAppDelegate::get_application_lock() { return get_application_file_lock(); }

void SyncAppDelegate::handle_could_not_get_application_lock() {
  tell_another_instance_runs();
  SyncAppTerminator::terminate(ShutdownAction::NONE);
}

bool SyncAppDelegate::run_common() {
  if (mirror_mode_instance_blocks_start()) {
    SyncAppTerminator::terminate(ShutdownAction::NONE);
    return false;
  }
  // Before anything touches the data: a second instance must not migrate what the first one uses.
  if (!get_application_lock()) {
    QLOG_INFO("Sync already running, so this instance will quit");
    handle_could_not_get_application_lock();
    return false;
  }
  // Data this release cannot use stops the start, and the exit code says so.
  if (!prepare_stored_data()) {
    exit_code_ = 1;
    return false;
  }
  // Once the stored data is where and what this release expects: the steps after the lock read
  // and write the preferences.
  handle_successfully_got_sync_lock();

  Oracle& oracle = SyncOracle::get_shared_instance();
  question_prefs_ = make_question_prefs(oracle);
  SyncAppParts parts;
  // With -u, a password given signs in with the password grant, as in the command-line run.
  parts.password = read_sign_in_password();
  parts.drive_channel = drive_channel_factory_;
  parts.ui_channel = ui_channel_factory_;
  sync_app_ = std::make_unique<SyncApp>(oracle, question_prefs_, *this, std::move(parts));
  if (get_preference(PreferenceKey::FIRST_RUN).boolean().value_or(true)) {
    set_preference(PreferenceKey::FIRST_RUN, false);
  }
  if (view_on_quarn_factory_) sync_app_->set_view_on_quarn(view_on_quarn_factory_(sync_app_->local_items_info_provider()));
  if (desktop_ui_factory_) desktop_ui_ = desktop_ui_factory_(*sync_app_);
  if (desktop_ui_) {
    ui_manager_ = &desktop_ui_->ui_manager();
  } else {
    headless_ui_manager_ = std::make_unique<HeadlessUIManager>(*sync_app_);
    ui_manager_ = headless_ui_manager_.get();
  }
  sync_app_->set_ui_manager(ui_manager_);
  if (desktop_ui_) {
    // The user answers the crash report and the explanations in dialogs of the user interface.
    SyncAppTerminator::set_reporter(std::make_shared<DiagnosticShutdownReporter>());
    desktop_ui_->run_ui(question_prefs_, oracle, !command_line().maximized);
  }
  return true;
}

void SyncAppDelegate::run_sync_app() {
  sync_app_thread_ = std::make_shared<SyncThread>([app = sync_app_.get()] { app->run(); }, "SyncAppThread", true);
  sync_app_thread_->start();
}

// -------------------------------------------------------------------------------------------------
// The desktop program

WindowsSyncAppDelegate::WindowsSyncAppDelegate() {
  if (!run_common()) return;
  if (desktop_ui_) {
    start_desktop_ui_run_loop();
    return;
  }
  // Without a window the first sign-in (the sign-in pane, or the welcome tour after a password
  // grant) cannot be made: the user is told so, rather than left before a program that waits.
  const bool can_sign_in = sync_app_->authentication().should_do_autologin() ||
                           sync_app_->authentication().has_previous_refresh_token();
  if (!can_sign_in || sync_app_->welcome_tour_comes_first()) {
    QLOG_WARNING("The session has no display, and the first sign-in and set-up need a window");
    log::restore_stderr();
    fmt::print(stderr,
               "quarn-sync: cannot open display: the first sign-in and set-up need a window. Start it in a desktop "
               "session (DISPLAY or WAYLAND_DISPLAY), or sign in once with quarn-sync-cli -u LOGIN; later runs "
               "use the stored session.\n");
    std::fflush(stderr);
  }
  start_windows_run_loop();
}

WindowsSyncAppDelegate::~WindowsSyncAppDelegate() {
  if (instance_host_) stop_listening_for_other_instances(*instance_host_);
}

void WindowsSyncAppDelegate::handle_could_not_get_application_lock() {
  // The running instance takes this one's command line once its run loop is up; before that,
  // nothing is handed over.
  const auto& parser = CommandLineParser::get_shared_instance();
  const os::HandOverResult handed = os::hand_over_to_running_instance(parser.arguments(), std::chrono::seconds(5),
                                                                      instance_host_options().socket_path);
  log_hand_over_failure(handed);
  if (handed) {
    QLOG_INFO("The command line was handed over to the running instance");
  } else {
    // Its start-up is not done yet: nothing is handed over, and the user is told why nothing opens.
    tell_another_instance_runs();
  }
  SyncAppTerminator::terminate(ShutdownAction::NONE);
}

void WindowsSyncAppDelegate::handle_successfully_got_sync_lock() {
  // The previous generation's login name and folder are known before the sign-in is offered.
  try {
    Gen3Migration::shared()->migrate_if_needed("StartSync");
  } catch (const std::exception& error) {
    // Its state stays stored: the next start takes the step again.
    QLOG_ERROR("The gen3 migration failed; the start-up goes on: {}", error.what());
  }
}

void WindowsSyncAppDelegate::start_windows_run_loop() {
  QLOG_INFO("About to start windows sync application run loop...");
  instance_host_ = std::make_unique<os::SingleInstanceHost>(instance_host_options());
  try {
    listen_for_other_instances(*instance_host_, [this](const std::vector<std::string>& arguments) {
      catch_exceptions<0>([&] { handle_startup_again(arguments); })();
    });
  } catch (const std::exception& error) {
    QLOG_WARNING("Caught {}. Fall back to the Application.Run call", error.what());
  }
  auto subscription = NotificationCenter::get_shared_instance().subscribe<RequestSyncShutdownNotification>(
      "WindowsSyncAppDelegate", [](const RequestSyncShutdownNotification&) { request_main_thread_shutdown(); });
  handle_run_loop_started();
  print_start_report(g_desktop_log_file);
  const int signal_number = wait_for_end_signal();
  QLOG_INFO("The run loop ends ({})", signal_number == SIGUSR1 ? "shutdown requested" : strsignal(signal_number));
  stop_listening_for_other_instances(*instance_host_);
  sync_app_->shutdown();
}

void WindowsSyncAppDelegate::start_desktop_ui_run_loop() {
  QLOG_INFO("About to start windows sync application run loop...");
  instance_host_ = std::make_unique<os::SingleInstanceHost>(instance_host_options());
  // The end signals ask for the orderly shutdown, which the UI manager's quit sequence carries out.
  signal_waiter_ = std::make_shared<SyncThread>(
      [this] {
        const int signal_number = wait_for_end_signal();
        QLOG_INFO("The run loop ends ({})", signal_number == SIGUSR1 ? "shutdown requested" : strsignal(signal_number));
        stop_listening_for_other_instances(*instance_host_);
        NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification());
        // The quit sequence ends the process; should it not within its budgets, the shutdown itself.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        QLOG_WARNING("The quit sequence did not end the process: shutting down");
        sync_app_->shutdown();
      },
      "SignalWaiter", true);
  signal_waiter_->start();
  const int exit_code = desktop_ui_->run_loop([this] {
    // The window is up: a second instance may hand its command line over from now on.
    try {
      listen_for_other_instances(*instance_host_, [this](const std::vector<std::string>& arguments) {
        catch_exceptions<0>([&] { handle_startup_again(arguments); })();
      });
    } catch (const std::exception& error) {
      QLOG_WARNING("Caught {}. Fall back to the Application.Run call", error.what());
    }
    handle_run_loop_started();
    print_start_report(g_desktop_log_file);
  });
  QLOG_INFO("The user interface's run loop ended ({})", exit_code);
  stop_listening_for_other_instances(*instance_host_);
  sync_app_->shutdown();
}

void WindowsSyncAppDelegate::handle_run_loop_started() { run_sync_app(); }

void WindowsSyncAppDelegate::handle_startup_again(const std::vector<std::string>& arguments) {
  QLOG_INFO("Another instance handed over its command line: {}",
            masked_handed_over_arguments(arguments));
  ui_manager_->handle_startup_again(arguments);
}

// -------------------------------------------------------------------------------------------------
// The command-line run

int SyncAppDelegate::main_cmd_line(DriveChannelFactory drive_channel, UIChannelFactory ui_channel) {
  drive_channel_factory_ = std::move(drive_channel);
  ui_channel_factory_ = std::move(ui_channel);
  // Its usage and messages name this program and list only what it acts on.
  CommandLineParser::get_shared_instance().set_program(CommandLineProgram::COMMAND_LINE_RUN);
  return guarded_entry([](const std::optional<os::ProcessHandle>& parent) {
    // A crash of a command-line run ends it at once with its own exit code, from its first step on.
    auto& exception_handler = UnhandledExceptionHandler::get_shared_instance();
    exception_handler.set_termination_callback(command_line_run_termination(std::nullopt));
    // Standard output carries the progress; the log goes to its file.
    const std::string log_file = configure_sync_app({}, false);
    exception_handler.set_termination_callback(command_line_run_termination(log_file));
    // A fatal signal ends the run too: one line says so and names the log.
    os::report_fatal_signals(log::original_stderr_fd(), fmt::format("{} quit unexpectedly: ", app_name()),
                             fmt::format(" (its log is {})", printable_on_terminal(log_file)));
    if (!run_app_prologue(parent)) return 0;
    if (mirror_mode_instance_blocks_start()) return 0;
    if (!get_application_file_lock()) {
      tell_another_instance_runs();
      return 0;
    }
    if (!prepare_stored_data()) return 1;

    Oracle& oracle = SyncOracle::get_shared_instance();
    auto question_prefs = make_question_prefs(oracle);

    // The progress printer exists while the framework runs; the run's end prints the problems.
    struct Progress {
      std::mutex mutex;
      std::unique_ptr<CommandLineProgress> printer;  // guarded by mutex
    };
    static Progress progress;
    SyncAppParts parts;
    parts.command_line_run = true;
    parts.drive_channel = drive_channel_factory_;
    parts.ui_channel = ui_channel_factory_;
    parts.password = read_sign_in_password();
    // A sync folder the run cannot use is a refusal: the user is told why, and the run ends with 0.
    static std::atomic<bool> folder_refused{false};
    parts.sync_folder_refused = [](const std::string& reason) {
      QLOG_WARNING("The sync folder cannot be used ({}): the command-line run ends", reason);
      show_message(app_name(), fmt::format("{} cannot use its sync folder: {}. The log says more.", app_name(),
                                           printable_on_terminal(reason)));
      folder_refused = true;
      request_main_thread_shutdown();
    };
    parts.waiting_for_sync_folder = [](const std::string& sys_path) {
      fmt::print("The sync folder {} is not there (is its disk mounted?): syncing starts once it is back\n",
                 printable_on_terminal(sys_path));
      std::fflush(stdout);
    };
    parts.sync_framework_started = [](const std::shared_ptr<SyncFrameworkController>& controller) {
      print_signed_in_line();
      auto printer = std::make_unique<CommandLineProgress>(line_sink(stdout), command_line_progress_source(*controller));
      std::lock_guard lock(progress.mutex);
      progress.printer = std::move(printer);
    };
    // The objects live until the process ends (it ends through the terminator, from any thread);
    // the run has no window, so its delegate and UI manager are the command-line run's own.
    static PlaceholderSyncAppDelegate delegate;
    static PlaceholderUIManager ui_manager;
    static SyncApp sync_app(oracle, question_prefs, delegate, std::move(parts));
    sync_app.set_ui_manager(&ui_manager);
    // In place of the application object's own, which the object registered once it was whole.
    exception_handler.set_termination_callback(command_line_run_termination(log_file));

    // Nobody signs in again here: a session that cannot be renewed signs the user out (the stored
    // session goes), and a restart request (the sign-out's) ends the run with its own exit code.
    auto& center = NotificationCenter::get_shared_instance();
    static std::atomic<bool> signing_out{false};
    static std::atomic<bool> password_refused{false};
    auto renewal_failure = center.subscribe<SessionRenewalFailureNotification>(
        "CommandLineRun", [](const SessionRenewalFailureNotification&) {
          // A sign-in the service never answered is tried again once it answers.
          if (sync_app.authentication().password_grant_timed_out()) return;
          // A refused password signs nobody out: a stored session stays as it is, and the run ends.
          if (sync_app.authentication().password_grant_refused() && !sync_app.authentication().is_signed_in()) {
            QLOG_WARNING("The service refused the password: the command-line run ends without signing in");
            password_refused = true;
            request_main_thread_shutdown();
            return;
          }
          if (signing_out.exchange(true)) return;
          SyncThread::invoke_function_on_worker_thread([] { sync_app.logout(false); }, "LogoutThread", true);
        });
    auto restart_request = center.subscribe<RequestSyncShutdownNotification>(
        "CommandLineRun", [](const RequestSyncShutdownNotification&) { request_main_thread_shutdown(); });
    // A full disk pauses sync: the terminal says so, also when the log lives on that disk.
    auto disk_full = center.subscribe<DiskFullNotification>("CommandLineRun", [](const DiskFullNotification& change) {
      const std::string folder = printable_on_terminal(change.folder());
      log::write_all(log::original_stderr_fd(),
                     change.full()
                         ? fmt::format("The disk that holds {} is full: syncing is paused until there is room again\n",
                                       folder)
                         : fmt::format("There is room again on the disk that holds {}: syncing resumes\n", folder));
    });
    print_start_report();
    sync_app.run_cmd_line([] {
      const int signal_number = wait_for_end_signal();
      if (signal_number == SIGUSR1 && g_shutdown_requested && password_refused) {
        SyncAppTerminator::set_orderly_exit_code(kExitNotSignedIn);
      } else if (signal_number == SIGUSR1 && g_shutdown_requested && folder_refused) {
        // A refusal: the orderly exit code (0) stays.
      } else if (signal_number == SIGUSR1 && g_shutdown_requested) {
        QLOG_INFO("A restart was requested: the command-line run ends");
        SyncAppTerminator::set_orderly_exit_code(kExitRestartRequested);
      }
      std::unique_ptr<CommandLineProgress> printer;
      {
        std::lock_guard lock(progress.mutex);
        printer = std::move(progress.printer);
      }
      if (printer) {
        printer->stop();
        printer->print_problems();
      }
    });
  });
}

}  // namespace quarn
