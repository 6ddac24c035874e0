/*
 * Drives the desktop client's life: it authenticates, opens the database, updates, builds and
 * starts the sync framework, and ends the process. run leads to authorize_and_start, which either
 * retries when the connection is back or goes on to start_sync. That establishes the folder,
 * builds the framework around it and starts it, or leaves a thread waiting for a missing folder.
 * The sign-in path and the waiting thread hold authentication_lock_ while they start sync, so the
 * two cannot overlap. mutex_ guards the handles that several threads read or swap, and is released
 * before those objects are stopped.
 */
#include "app/sync_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/ca_cert.h"
#include "app/config_values_overwrite_for_select_enterprises.h"
#include "app/cpu_limit.h"
#include "app/diagnostic_reporter.h"
#include "app/idle_memory_release.h"
#include "app/local_items_info_provider.h"
#include "app/quarn_oauth2_session.h"
#include "app/question_prefs.h"
#include "app/remote_control_api_server.h"
#include "app/startup_message_runner.h"
#include "app/end_of_life_alert.h"
#include "app/sync_app_notification.h"
#include "app/sync_app_status.h"
#include "app/sync_app_terminator.h"
#include "app/sync_framework_controller.h"
#include "app/sync_framework_metrics.h"
#include "app/sync_root_folder.h"
#include "app/sync_root_folder_notifications.h"
#include "app/unhandled_exception_handler.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db_files.h"
#include "db_model/db_model.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_collector.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_config.h"
#include "sync/core/sync_thread.h"
#include "sync/framework/sync_framework.h"
#include "sync/core/item_status_reason.h"
#include "sync/gen3_migration/gen3_install_utils.h"
#include "sync/gen3_migration/gen3_migration.h"
#include "sync/preferences_manager.h"
#include "sync/sync_progress/sync_progress_manager.h"
#include "table_schemas/persistent_state.h"
#include "util/app_metric_sink.h"
#include "util/log_utils.h"
#include "util/network/http_errors.h"
#include "util/network/network_connectivity_checker.h"
#include "util/platform_utils.h"
#include "util/status_change_notifications.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

constexpr std::string_view kSubscriberName = "SyncApp";
constexpr Seconds kDefaultFrameworkStopBudget{1.0};

const Configuration& config() { return Configuration::get_shared_instance(); }

// The process's OAuth2 session as the cloud side's token source (it lives for the process).
std::shared_ptr<const AccessTokenSource> oauth2_session() {
  // Aliasing constructor with an empty owner: the pointer has no reference count and deletes
  // nothing, since the session belongs to its singleton.
  return std::shared_ptr<const AccessTokenSource>(std::shared_ptr<void>(), &QuarnOAuth2Session::get_shared_instance());
}

SyncFrameworkServices default_framework_services() {
  auto api_options = std::make_shared<QuarnServerAPIOptions>();
  api_options->session = oauth2_session();
  return SyncFrameworkServices{.quarn_api_options = std::move(api_options)};
}

// Whether a sign-in failure is the network's (the client then waits to be ONLINE again).
bool is_network_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpRequestError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Relaunches nothing itself: it posts the shutdown request, and a subscriber to that notification
// has to act on it.
void PlaceholderSyncAppDelegate::restart() {
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification());
}

SyncApp::SyncApp(Oracle& oracle, std::shared_ptr<QuestionPrefs> question_prefs,
                 ApplicationDelegate& application_delegate, SyncAppParts parts)
    : oracle_(oracle),
      question_prefs_(std::move(question_prefs)),
      application_delegate_(application_delegate),
      parts_(std::move(parts)),
      args_(CommandLineParser::get_shared_instance().parsed_arguments()),
      sync_start_time_(std::chrono::steady_clock::now()) {
  // 1. (the termination callback is registered last, below)
  if (UnhandledExceptionHandler::is_inited()) {
    UnhandledExceptionHandler::get_shared_instance().set_metrics_collector(installed_app_metric_sink());
  }
  // 2.-4. (the start-up applied the -o overrides before it waited for the parent process)
  tracking_number::configure(static_cast<int>(config().get_int("tracking_number_width")));
  log_system_info([] { DiagnosticReporter().log_diagnostic_info(); });
  // 5.-7.
  if (args_.send_metric) record_launch_metric(*args_.send_metric);
  CACert().install();
  get_metrics_collector().start_sending_remote_logs();
  // 8.-10.
  auto_update_ = std::make_unique<AutoUpdate>([this] { return is_ui_visible(); },
                                              parts_.auto_update_options.value_or(AutoUpdateOptions{}));
  local_items_info_provider_ = std::make_shared<LocalItemsInfoProvider>();
  NetworkConnectivityChecker::get_shared_instance();
  authentication_ = std::make_unique<QuarnAuthentication>(
      args_.username.value_or(""), parts_.password.value_or(""), parts_.command_line_run || parts_.password.has_value(),
      parts_.authentication_options.value_or(QuarnAuthenticationOptions{}));
  // The password has been handed to the authentication object; dropping it here keeps no second
  // copy in parts_ for the life of the application.
  parts_.password.reset();
  // 11.
  sync_app_config_values_overwrite_ = std::make_unique<ConfigValuesOverwriteForSelectEnterprises>();
  startup_message_runner_ = std::make_unique<StartupMessageRunner>(oracle_, PreferencesManager::get_shared_instance());
  status_ = std::make_unique<SyncAppStatus>();
  idle_memory_release_ = std::make_unique<IdleMemoryRelease>();
  // Only now that the object is whole does every failure that escapes end the process through it:
  // a step above that throws leaves no callback into an object that never was.
  if (UnhandledExceptionHandler::is_inited()) {
    termination_callback_token_ = UnhandledExceptionHandler::get_shared_instance().set_termination_callback(
        [this](std::string_view action, const std::string& title, const std::string& message) {
          terminate(action, title, message);
        });
  }
}

SyncApp::~SyncApp() {
  // A failure reported from now on (another thread's, while the start-up unwinds) ends the process
  // without this object.
  if (termination_callback_token_ && UnhandledExceptionHandler::is_inited()) {
    UnhandledExceptionHandler::get_shared_instance().clear_termination_callback(*termination_callback_token_);
  }
  std::optional<Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    // Taking the subscription under the lock settles the race with the ONLINE handler, which swaps
    // the same member: whichever comes first unsubscribes, and the other finds it empty.
    subscription.swap(online_retry_subscription_);
  }
  if (subscription) NotificationCenter::get_shared_instance().unsubscribe(kSubscriberName, *subscription);
}

// The pointer is not owned and may be null; each use below tests it first, so a run without a UI
// manager skips those steps.
void SyncApp::set_ui_manager(SyncAppUIManager* ui_manager) { ui_manager_ = ui_manager; }

void SyncApp::record_metric(std::string_view metric_type, bool with_uptime, std::map<std::string, std::string> tags) {
  AppMetric metric{.metric_type = std::string(metric_type), .module = std::string(kMetricModule)};
  metric.extra_tags = std::move(tags);
  if (with_uptime) {
    // The steady clock keeps the uptime right when the system time is changed; duration_cast drops
    // the fraction, so 59.9 s is recorded as 59.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sync_start_time_);
    metric.key_values["uptime_seconds"] = uptime.count();
  }
  record_app_metric(metric);
}

void SyncApp::record_launch_metric(std::string_view status) {
  AppMetric metric{.metric_type = "startup", .module = std::string(kMetricModule)};
  metric.key_values = {
      {"status", std::string(status)},
      {"platform_info", get_os_string()},
      {"processor_info", platform_utils::get_processor_string()},
      {"client_name", config().get_string("client.app_name")},
      {"client_ver", config().get_string("client.app_version")},
      {"client_api_key", config().get_string("api.key")},
      {"client_db_ver", config().get_string("db.version")},
  };
  if (authentication_) metric.key_values["ssl_cipher"] = authentication_->ssl_cipher();
  record_app_metric(metric);
}

// -------------------------------------------------------------------------------------------------
// Sign-in and the start of sync

void SyncApp::run() {
  QLOG_INFO("SyncApp is starting up.");
  record_metric(DashboardMetrics::RUN, false);
  setup_end_of_life_alert_display_if_needed();
  authorize_and_start();
}

// Has three results: a network failure subscribes for a retry and reports OFFLINE, a refusal
// returns without starting sync, and success starts it under authentication_lock_. Other
// exceptions are rethrown to the caller. The AutoLoginRetry thread calls it again after a network
// failure, which returned before the database was opened.
void SyncApp::authorize_and_start() {
  QLOG_INFO("Attempting to authenticate with saved or specified credentials");
  bool signed_in = false;
  std::optional<std::string> network_failure;
  try {
    signed_in = authentication_->authenticate();
    // A password grant the service never answered is no refusal of the password: it is tried again
    // once the service answers.
    if (!signed_in && authentication_->password_grant_timed_out()) network_failure = "the sign-in timed out";
  } catch (const BackoffTimeout& held) {
    // The request was not even sent: its budget holds it (a stored session's refresh, typically).
    // The retry waits for the budget, or it would only be held again, at once and for ever.
    sign_in_allowed_after_ = held.allowed_after().time_since_epoch().count();
    network_failure = exception_text(std::current_exception());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!is_network_failure(failure)) throw;
    network_failure = exception_text(failure);
  }
  if (network_failure) {
    QLOG_WARNING("Network exception while trying to authenticate. : {:>}", *network_failure);
    // Subscribed before OFFLINE is posted, so an ONLINE that follows at once is not missed.
    subscribe_for_online_retry();
    NotificationCenter::get_shared_instance().notify(
        CommunicationStatusChangedNotification("", CommunicationStatus::OFFLINE));
    return;
  }
  if (!signed_in) {
    QLOG_INFO("Could not authenticate, so sync was not started");
    return;
  }
  std::lock_guard lock(authentication_lock_);
  // Tested under the lock, just before the start: a true flag leaves the database, the update and
  // sync untouched here even though the sign-in succeeded.
  if (should_defer_to_ui_login_) return;
  init_persistent_state();
  has_renewed_session_ = true;
  synchronous_auto_update();
  start_sync_and_update_ui();
}

void SyncApp::subscribe_for_online_retry() {
  std::lock_guard lock(mutex_);
  // A standing subscription is enough: repeated network failures before the next ONLINE add no
  // second one.
  if (online_retry_subscription_) return;
  online_retry_subscription_ = NotificationCenter::get_shared_instance().subscribe<CommunicationStatusChangedNotification>(
      kSubscriberName, [this](const CommunicationStatusChangedNotification& notification) {
        if (notification.status() != CommunicationStatus::ONLINE) return;
        std::optional<Subscription> subscription;
        {
          std::lock_guard guard(mutex_);
          subscription.swap(online_retry_subscription_);
          if (!subscription) return;  // another ONLINE got here first
        }
        // Ended on the first ONLINE, so one recovery makes one attempt; if that attempt fails on
        // the network again, authorize_and_start subscribes anew.
        NotificationCenter::get_shared_instance().unsubscribe(kSubscriberName, *subscription);
        // Not here: the delivery holds the notification center's lock, and the sign-in and the
        // whole start of sync must not run under it.
        auto thread = std::make_shared<SyncThread>(
            [this] {
              // A sign-in its back-off budget held would be held again at once: wait until it may go.
              std::optional<std::chrono::system_clock::time_point> allowed_after =
                  authentication_->password_grant_allowed_after();
              if (const auto held = sign_in_allowed_after_.exchange(0); held != 0) {
                const std::chrono::system_clock::time_point refresh_after{std::chrono::system_clock::duration(held)};
                // The later of the two times counts: with the password grant held until 10:00 and
                // the refresh until 10:05, the wait runs to 10:05.
                allowed_after = allowed_after ? std::max(*allowed_after, refresh_after) : refresh_after;
              }
              if (allowed_after) {
                const auto wait = *allowed_after - std::chrono::system_clock::now();
                if (wait > std::chrono::system_clock::duration::zero()) {
                  QLOG_INFO("The sign-in is tried again once its back-off budget allows, in {:.1f} s",
                            std::chrono::duration<double>(wait).count());
                  // Caps the sleep at 30 minutes, so a hold of 2 hours sleeps 30 minutes and then
                  // tries. If the budget still holds the sign-in, BackoffTimeout stores the time
                  // again and the next ONLINE waits once more.
                  std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(wait, std::chrono::minutes(30)));
                }
              }
              authorize_and_start();
            },
            "AutoLoginRetry", true);
        {
          std::lock_guard guard(mutex_);
          online_retry_thread_ = thread;
        }
        thread->start();
      });
}

void SyncApp::init_persistent_state() {
  DBModel::init(FileManager::get_file_sys_path(FileType::DATABASE_FILE));
  PersistentState::init_class();
}

// Calls the UI manager with false before and true after, on the exception path as well, so a
// failed update still gets the closing call; the exception then goes on to the caller. When
// updates are not allowed, the two calls still happen.
void SyncApp::synchronous_auto_update() {
  if (ui_manager_) ui_manager_->set_synchronous_updating_state(false);
  try {
    if (AutoUpdate::is_allowed()) auto_update_->synchronous_auto_update();
  } catch (...) {
    if (ui_manager_) ui_manager_->set_synchronous_updating_state(true);
    throw;
  }
  if (ui_manager_) ui_manager_->set_synchronous_updating_state(true);
}

// All four conditions must hold: remote control is off, no sync folder is stored, the run is not
// from the command line, and the environment is not Quarn desktop. An unset folder preference
// counts the same as an empty one.
bool SyncApp::welcome_tour_comes_first() const {
  const bool no_sync_folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or("").empty();
  return !config().get_bool("app.remote_control_enable") && no_sync_folder && !args_.command_line &&
         !Environment::is_quarn_desktop();
}

// When the tour comes first, this call does not start sync; a call with allow_welcome false skips
// that test and starts sync at once.
void SyncApp::start_sync_and_update_ui(bool newly_logged_in, bool allow_welcome) {
  if (allow_welcome && welcome_tour_comes_first()) {
    if (ui_manager_) ui_manager_->start_welcome_tour();
    return;
  }
  if (ui_manager_) ui_manager_->start_syncing();
  start_sync(newly_logged_in);
  if (ui_manager_) ui_manager_->start_sync_eol_timer_thread();
}

// An injected migration takes the place of the shared one; build_sync_framework makes the same
// choice, so the step taken before sync and the framework's services use one object.
Gen3Migration& SyncApp::gen3_migration() const {
  return parts_.gen3_migration ? *parts_.gen3_migration : *Gen3Migration::shared();
}

void SyncApp::advance_gen3_migration() {
  try {
    gen3_migration().migrate_if_needed("StartSync");
  } catch (const std::exception& error) {
    // Its state stays stored, so the next start of syncing takes the step again; syncing goes on.
    QLOG_ERROR("The gen3 migration failed; syncing goes on: {}", error.what());
  }
}

// Does the preparation inside the recorder's callback, so START_SYNC covers the work up to a built
// framework and not the framework's start. The callback hands its result out through two locals:
// folder_missing leads to the waiting thread, framework_built to the start. When both stay false
// the folder was refused, and sync stays off.
void SyncApp::start_sync(bool newly_logged_in) {
  QLOG_INFO("Initialize and start syncing");
  // The detection serves a metric alone, so a failure in it is logged and the start goes on.
  try {
    if (Gen3InstallUtils::is_installed()) record_metric(DashboardMetrics::GEN3_DETECTED, false);
  } catch (const std::exception& error) {
    QLOG_WARNING("Cannot tell whether gen3 is installed: {}", error.what());
  }
  bool framework_built = false;
  bool folder_missing = false;
  get_metrics_collector().record_metric_and_latency(
      std::string(DashboardMetrics::START_SYNC), std::string(kMetricModule), [&](MetricAndLatencyRecorder&) {
        if (newly_logged_in) {
          // The monitor state of an earlier sign-in must go before the framework is built, because
          // sync_configs names this same file as the monitor database.
          remove_database_files(FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE));
        }
        advance_gen3_migration();
        CPULimit::get_shared_instance().start_if_allowed();
        const std::vector<std::string> redirected = folders_redirected_to_quarn_sync();
        if (!redirected.empty()) {
          record_metric(DashboardMetrics::FOLDER_REDIRECT, false, {{"reason", fmt::format("{}", fmt::join(redirected, ", "))}});
        }
        // Made before the framework, since build_sync_framework asks drive_channel() for the
        // engine parts; a channel made later would leave services.drive without them.
        start_drive_channel();
        framework_built = establish_folder_and_build_framework(folder_missing);
      });
  if (folder_missing) {
    wait_for_sync_folder();
    return;
  }
  if (framework_built) start_built_framework();
}

// Returns false with folder_missing true when the folder is away, and false with folder_missing
// false when it was refused. True means that a controller is stored and may be started.
bool SyncApp::establish_folder_and_build_framework(bool& folder_missing) {
  const auto folder = establish_sync_folder(folder_missing);
  if (!folder) return false;
  build_sync_framework(folder->first, folder->second);
  sync_framework_controller()->set_file_system_state();
  start_external_ui_channel(sync_framework_controller());
  return true;
}

void SyncApp::wait_for_sync_folder() {
  const std::string path = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or("");
  {
    std::lock_guard lock(mutex_);
    // A second call finds the handle set and returns, so at most one waiting thread is made. After
    // a stop request none is made, so a way out already under way is not followed by a new wait.
    if (sync_folder_wait_thread_ || sync_folder_wait_stop_.stop_requested()) return;
    QLOG_INFO("Sync starts once the sync folder {} is back", path);
    sync_folder_wait_thread_ = std::make_shared<SyncThread>(
        [this, stop = sync_folder_wait_stop_.get_token()] { start_sync_when_folder_is_back(stop); }, "SyncFolderWait",
        true);
    sync_folder_wait_thread_->start();
  }
  if (parts_.waiting_for_sync_folder) parts_.waiting_for_sync_folder(path);
}

void SyncApp::start_sync_when_folder_is_back(const std::stop_token& stop) {
  const auto root = make_sync_root_folder();
  const Seconds poll_interval(config().get_double("client.sync_root_folder_wait_interval"));
  // Waits again when the folder vanishes between its return and its establishment; the loop ends
  // when the wait returns false, on a stop request, on a refusal or after the start.
  while (root->wait_for_root_folder(stop, poll_interval)) {
    // A start of sync from the sign-in pane, or the way out, goes first.
    std::lock_guard lock(authentication_lock_);
    if (stop.stop_requested()) return;
    QLOG_INFO("The sync folder is back: establishing it and starting sync");
    bool folder_missing = false;
    const bool framework_built = establish_folder_and_build_framework(folder_missing);
    if (folder_missing) continue;  // gone again before it could be established
    // The stop is tested again because it may have been requested during the build; the built
    // framework is then left unstarted.
    if (framework_built && !stop.stop_requested()) start_built_framework();
    return;
  }
}

// Called by shutdown and logout before they stop the framework, so the waiting thread cannot start
// one behind them. The join happens without mutex_, because the waiting thread takes that lock
// while it builds. A caller on another thread must not hold authentication_lock_ either, since the
// waiting thread may be blocked on it and the join would not return.
void SyncApp::stop_waiting_for_sync_folder() {
  std::shared_ptr<SyncThread> thread;
  {
    std::lock_guard lock(mutex_);
    sync_folder_wait_stop_.request_stop();
    thread = sync_folder_wait_thread_;
  }
  if (!thread) return;
  // The way out from the waiting thread itself (a start it made failed) never joins that thread.
  const std::optional<pid_t> native_id = thread->native_id();
  if (native_id && *native_id == ::gettid()) return;
  thread->join();
}

void SyncApp::start_built_framework() {
  QLOG_INFO("Starting the sync framework...");
  record_launch_metric("success");
  // The controller is used without a null test, so this method may run only after
  // build_sync_framework has stored one.
  const auto controller = sync_framework_controller();
  controller->start_sync_framework();
  if (parts_.sync_framework_started) parts_.sync_framework_started(controller);
  if (Environment::is_quarn_desktop() && ui_manager_) ui_manager_->handle_open_folder();
  launch_remote_control_api_server(controller);
  if (AutoUpdate::is_allowed()) auto_update_->start();
}

void SyncApp::launch_remote_control_api_server(const std::shared_ptr<SyncFrameworkController>& controller) {
  // A server of an earlier start of sync gives its port up first (its threads are joined, bounded,
  // outside the lock).
  std::unique_ptr<RemoteControlAPIServer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(remote_control_api_server_);
  }
  previous.reset();
  auto server = std::make_unique<RemoteControlAPIServer>(
      controller, RemoteControlServerOptions{.upload_test_log_file = upload_test_log_file()});
  server->launch_if_possible();
  std::lock_guard lock(mutex_);
  remote_control_api_server_ = std::move(server);
}

std::function<std::optional<std::string>(const std::string& file_sys_path)> SyncApp::upload_test_log_file() const {
  if (parts_.upload_test_log_file) return parts_.upload_test_log_file;
  // The diagnostic reporter's upload, described as the signed-in user's, without the back-off.
  return [](const std::string& file_sys_path) -> std::optional<std::string> {
    const ClientLogMetadata metadata(get_preference(PreferenceKey::LOGIN_NAME).text(),
                                     get_preference(PreferenceKey::USER_ID).text(), "zip");
    const auto results = DiagnosticReporter().upload_file_to_logs_folder(file_sys_path, metadata, false);
    if (!results) return std::nullopt;
    return results->logs_upload_result.object_id();
  };
}

void SyncApp::start_drive_channel() {
  if (!Environment::is_quarn_desktop() || !parts_.drive_channel) return;
  {
    std::lock_guard lock(mutex_);
    if (drive_channel_) return;  // a later start of sync keeps the connected drive
  }
  // Without the launch flag, or in the mock-drive environment, someone else starts the drive.
  const bool launch = !args_.no_launch_morvik && !Environment::is_mock_qfd();
  // Called without mutex_ held, since the factory comes from parts_ and may take its time or call
  // back into this object.
  std::shared_ptr<DriveChannel> channel = parts_.drive_channel(local_items_info_provider_, launch);
  std::lock_guard lock(mutex_);
  drive_channel_ = std::move(channel);
}

std::shared_ptr<DriveChannel> SyncApp::drive_channel() const {
  std::lock_guard lock(mutex_);
  return drive_channel_;
}

void SyncApp::start_external_ui_channel(const std::shared_ptr<SyncFrameworkController>& controller) {
  if (!parts_.ui_channel || !config().get_bool("ipc.enable_external_ui")) return;
  std::shared_ptr<UIChannel> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(ui_channel_);
  }
  // One try covers the whole exchange of channels: if the old one fails to stop or the new one
  // fails to start, ui_channel_ stays empty.
  try {
    // An earlier start of sync's channel gives the pipe up first.
    if (previous) previous->stop();
    previous.reset();
    std::shared_ptr<UIChannel> channel = parts_.ui_channel(controller, !args_.no_launch_ui, [this] { shutdown(); });
    channel->start();
    // Stored after the start, so ui_channel() does not hand out a channel whose start failed.
    std::lock_guard lock(mutex_);
    ui_channel_ = std::move(channel);
  } catch (const std::exception& error) {
    QLOG_ERROR("The external UI channel could not be started; syncing goes on without it: {}", error.what());
  }
}

std::shared_ptr<UIChannel> SyncApp::ui_channel() const {
  std::lock_guard lock(mutex_);
  return ui_channel_;
}

// Returns the folder's path and whether it is new, the flag that becomes reset_db in sync_configs.
// A refused folder posts its notification, tells parts_ the reason and returns none. A missing one
// also returns none but sets folder_missing, so that the caller waits instead of giving up. The
// root object becomes a member after the folder has been established.
std::optional<std::pair<std::string, bool>> SyncApp::establish_sync_folder(bool& folder_missing) {
  folder_missing = false;
  // The callback may come before a framework is built; pause_sync then finds no controller and
  // does nothing.
  auto root = make_sync_root_folder([this] { pause_sync(); });
  auto& center = NotificationCenter::get_shared_instance();
  std::pair<std::string, bool> folder;
  const auto refused = [this](const std::string& reason) -> std::optional<std::pair<std::string, bool>> {
    if (parts_.sync_folder_refused) parts_.sync_folder_refused(reason);
    return std::nullopt;
  };
  try {
    // A previous user's folder and database go aside before anything of theirs is used (the user
    // interface does it at the sign-in; this is a no-op then).
    root->move_aside_sync_root_folder_and_database_files_if_user_has_changed(*authentication_);
    folder = root->establish_root_folder();
  } catch (const SyncAdminConfiguredFolderInvalidFileSystemError&) {
    center.notify(SyncAdminConfiguredFolderInvalidFileSystemNotification());
    return refused("the folder the administrator chose is on a file system that cannot be synced");
  } catch (const SyncFolderInvalidFileSystemError&) {
    center.notify(SyncFolderInvalidFileSystemNotification());
    return refused("it is on a file system that cannot be synced");
  } catch (const SyncRootFolderCreationPermissionError& error) {
    center.notify(SyncRootFolderCreationPermissionErrorNotification(error.error_text()));
    return refused(error.error_text());
  } catch (const SyncRootFolderFSError& error) {
    center.notify(SyncRootFolderGenericFSErrorNotification(error.error_text()));
    return refused(error.error_text());
  } catch (const SyncRootFolderMissingError&) {
    folder_missing = true;  // the notification is posted; sync waits for the folder
    return std::nullopt;
  }
  // The handlers above return before this point, so a refused or missing folder has no watcher
  // that would need stopping.
  root->start_watcher();
  std::string free_space_text = "unknown";
  try {
    free_space_text = get_human_readable_size(static_cast<double>(free_space(folder.first)));
  } catch (const std::exception& error) {
    QLOG_WARNING("Cannot read the free space of {}: {}", folder.first, error.what());
  }
  QLOG_INFO("Free space on Quarn Sync folder volume: {}", free_space_text);
  std::lock_guard lock(mutex_);
  sync_root_folder_ = std::move(root);
  return folder;
}

SyncConfigs SyncApp::sync_configs(const std::string& sync_root_sys_path, bool sync_root_is_new) const {
  // Slow mode serializes network requests and cuts content transfers to one on each side;
  // otherwise the configured upload count limits the local side and the download count the Quarn
  // side.
  const bool slow_mode = args_.slow_mode;
  // The framework and the Quarn side must name the same monitor database, so the path is read once
  // and given to both.
  const std::string monitor_db = FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE);
  auto framework_config = std::make_shared<SyncFrameworkConfig>(InitialConfig{
      {"db_sys_path", FileManager::get_file_sys_path(FileType::DATABASE_FILE)},
      {"icon_db_sys_path", FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE)},
      {"monitor_state_db_sys_path", monitor_db},
      {"reset_db", sync_root_is_new},
      {"conflict.name_suffix", authentication_->username()},
      {"serialize_network_requests", slow_mode},
  });
  auto local_config = std::make_shared<LocalFSSyncConfig>(InitialConfig{
      {"sync_root_sys_path", sync_root_sys_path},
      {"sync_root_directory_inode", get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).int64().value_or(0)},
      {"root_item_id", 0},
      {"disable_path_cache", true},
      {"expect_no_changes", args_.expects_no_changes("local")},
      {"execution.max_concurrent_command_sync_events", 1},
      {"execution.max_concurrent_content_sync_events",
       slow_mode ? 1 : config().get_int("executor.max_number_upload_threads")},
  });
  auto quarn_config = std::make_shared<QuarnFSSyncConfig>(InitialConfig{
      {"quarn_auth_token", "session token"},
      {"root_item_id", nlohmann::json::array({"0", ItemType::FOLDER})},
      {"root_owner_id", authentication_->user_id()},
      {"expect_no_changes", args_.expects_no_changes("quarn")},
      {"execution.max_concurrent_command_sync_events", 1},
      {"execution.max_concurrent_content_sync_events",
       slow_mode ? 1 : config().get_int("executor.max_number_download_threads")},
      {"monitor_db_sys_path", monitor_db},
  });
  return SyncConfigs{std::move(framework_config), std::move(local_config), std::move(quarn_config)};
}

void SyncApp::build_sync_framework(const std::string& sync_root_sys_path, bool sync_root_is_new) {
  SyncConfigs configs = sync_configs(sync_root_sys_path, sync_root_is_new);
  QLOG_INFO("Initialize the sync framework controller...");
  SyncFrameworkServices services = parts_.framework_services ? parts_.framework_services() : default_framework_services();
  // The previous generation's migration: the progress manager counts postponed files while its
  // screen is due, and the local side's creates take its old files instead of downloading them.
  const std::shared_ptr<Gen3Migration> migration =
      parts_.gen3_migration ? parts_.gen3_migration : Gen3Migration::shared();
  // Services that parts_ has already filled in win; the empty ones are taken from the migration
  // and the drive channel.
  if (!services.migration) services.migration = migration;
  if (!services.local_content_cache) services.local_content_cache = migration->local_content_cache();
  // The drive mode's engine works over the drive channel made when sync started.
  if (!services.drive) {
    if (const auto drive = drive_channel()) services.drive = drive->engine_parts();
  }
  auto controller = std::make_shared<SyncFrameworkController>(std::move(configs), oracle_, question_prefs_,
                                                              std::move(services));
  controller->sync_progress_manager().set_callback_when_items_remaining_changed(
      catch_exceptions<3>([this](std::int64_t remaining, std::int64_t, std::int64_t) {
        QLOG_DEBUG("{} items remaining to sync", remaining);
        application_delegate_.update_number_of_items_remaining_to_sync(remaining);
      }));
  local_items_info_provider_->set_controller(controller);
  // The recorders and the postponed-file source hold the controller weakly, so they do not keep an
  // old one alive after a later start replaces it; once it is gone they report no items or 0.
  std::weak_ptr<SyncFrameworkController> weak = controller;
  SyncFrameworkMetrics::RecordersByStatus recorders;
  recorders[std::string(SyncAppStatusValue::COMPLETE)] = {
      std::make_shared<ProblemFilesRecorder>([weak] {
        const auto c = weak.lock();
        return c ? c->problem_items() : std::vector<std::pair<std::string, std::string>>{};
      }),
      std::make_shared<LastSyncedItemsRecorder>([weak]() -> std::int64_t {
        const auto c = weak.lock();
        return c ? c->synced_item_count() : 0;
      }),
  };
  auto metrics = std::make_unique<SyncFrameworkMetrics>(std::move(recorders));
  migration->set_postponed_file_count_source([weak]() -> std::int64_t {
    const auto c = weak.lock();
    return c ? c->problem_reason_count(ItemStatusReason::POSTPONE_ON_MIGRATION) : 0;
  });
  // The controller is published once it is fully wired, so a thread that gets it from
  // sync_framework_controller() finds its callbacks and services in place.
  std::lock_guard lock(mutex_);
  sync_framework_controller_ = std::move(controller);
  sync_framework_metrics_ = std::move(metrics);
}

// -------------------------------------------------------------------------------------------------
// Queries and user actions

std::shared_ptr<SyncFrameworkController> SyncApp::sync_framework_controller() const {
  // Returns a shared copy, so the caller's controller stays alive after the lock is released, even
  // if a later start of sync replaces the member.
  std::lock_guard lock(mutex_);
  return sync_framework_controller_;
}

// Without a controller, pausing has no effect and is not remembered for a framework built later.
void SyncApp::pause_sync(const SyncControlFlags& control_flags) {
  if (const auto controller = sync_framework_controller()) controller->pause_sync_framework(control_flags);
}

void SyncApp::resume_sync(const SyncControlFlags& control_flags) {
  if (const auto controller = sync_framework_controller()) controller->resume_sync_framework(control_flags);
}

std::string_view SyncApp::current_status() const { return status_->current_status(); }

std::optional<std::int64_t> SyncApp::get_time_remaining() const {
  const auto controller = sync_framework_controller();
  return controller ? controller->get_time_remaining() : std::nullopt;
}

bool SyncApp::sync_framework_initialized() const {
  const auto controller = sync_framework_controller();
  return controller && controller->sync_framework_initialized();
}

const IconOverlayProvider* SyncApp::icon_overlay_provider() const {
  const auto controller = sync_framework_controller();
  return controller ? controller->icon_overlay_provider() : nullptr;
}

void SyncApp::view_on_quarn(const std::string& sys_path) {
  if (view_on_quarn_) view_on_quarn_(sys_path);
}

bool SyncApp::is_ui_visible() const { return application_delegate_.is_ui_visible(); }

// The quarn:: qualifier is needed, because the plain name would find this member function instead.
// Before a framework is built the argument is null; otherwise the temporary shared pointer keeps
// the controller alive until the call ends.
void SyncApp::dump_application_state() { quarn::dump_application_state(sync_framework_controller().get()); }

void SyncApp::send_logs() {
  QLOG_INFO("User requested logs be sent.  Dumping application state...");
  dump_application_state();
  QLOG_INFO("...Dumping application state complete.  Sending logs.");
  DiagnosticReporter().prompt_user_to_do_async_send_logs();
  QLOG_INFO("Call to send logs complete!");
}

// -------------------------------------------------------------------------------------------------
// The ways out

bool SyncApp::stop_sync_framework_bounded(const std::string& thread_name) {
  const auto controller = sync_framework_controller();
  if (!controller) return true;
  return SyncThread::invoke_function_with_timeout([controller] { controller->stop_sync_framework(); },
                                                  parts_.framework_stop_budget.value_or(kDefaultFrameworkStopBudget),
                                                  thread_name);
}

// Takes the parts down in order: the folder wait ends first, then the framework, then the watcher,
// the drive channel and the UI channel. terminate comes last because it may end the process. Apart
// from the log line, due_to_auto_update just decides whether the SHUTDOWN metric is recorded.
void SyncApp::shutdown(bool due_to_auto_update) {
  QLOG_INFO("SyncApp is shutting down (doing auto_update: {}).", due_to_auto_update);
  if (!due_to_auto_update) record_metric(DashboardMetrics::SHUTDOWN, true);
  dump_application_state();
  stop_waiting_for_sync_folder();
  if (!stop_sync_framework_bounded("ShutdownThread")) {
    QLOG_WARNING("Shutdown thread did not complete in time, terminating anyway");
  }
  std::unique_ptr<SyncRootFolder> root;
  std::shared_ptr<DriveChannel> drive;
  std::shared_ptr<UIChannel> ui_channel;
  {
    // Moving the members out under one lock makes a second shutdown find nothing left to stop, and
    // lets the stops run without mutex_.
    std::lock_guard lock(mutex_);
    root = std::move(sync_root_folder_);
    drive = std::move(drive_channel_);
    ui_channel = std::move(ui_channel_);
  }
  if (root) root->stop_watcher();
  if (drive) {
    // A channel that fails to stop is logged and passed over, so its exception cannot keep
    // terminate from being reached.
    try {
      drive->stop();
    } catch (const std::exception& error) {
      QLOG_WARNING("Stopping the drive channel failed: {}", error.what());
    }
  }
  if (ui_channel) {
    try {
      ui_channel->stop();
    } catch (const std::exception& error) {
      QLOG_WARNING("Stopping the external UI channel failed: {}", error.what());
    }
  }
  terminate(ShutdownAction::NONE);
}

void SyncApp::logout(bool user_initiated) {
  QLOG_INFO("SyncApp is logging out.");
  stop_waiting_for_sync_folder();
  if (!stop_sync_framework_bounded("LogoutThread")) {
    QLOG_WARNING("Logout thread did not complete in time, continuing anyway");
  }
  record_metric(DashboardMetrics::LOGOUT, false, {{"user_initiated", user_initiated ? "True" : "False"}});
  // Read before clear_auth_session, so the shortcut can be removed even if clearing the session
  // also clears the preference.
  const std::string folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or("");
  authentication_->clear_auth_session();
  if (!folder.empty()) remove_shortcut(folder);
  // Logout leaves the process to the delegate's restart and does not call terminate itself.
  restart();
}

void SyncApp::restart() {
  record_metric(DashboardMetrics::RESTART, true);
  application_delegate_.restart();
}

// The exchange lets the first caller through; later ones return at once, without waiting for the
// first to finish. This matters because a failure during the cleanup can reach this method again
// through the termination callback.
void SyncApp::terminate(std::string_view shutdown_action, const std::string& title, const std::string& message) {
  if (terminating_.exchange(true)) return;
  QLOG_INFO("Terminating application with reason '{}' and message {}", shutdown_action, message);
  terminate_application_services();
  if (parts_.terminate_process) {
    parts_.terminate_process(shutdown_action, title, message);
    return;
  }
  SyncAppTerminator::terminate(shutdown_action, title, message);
}

// Exceptions are caught and the wait for the cleanup is bounded, so terminate goes on to end the
// process even when a service hangs or throws.
void SyncApp::terminate_application_services() {
  try {
    record_metric(DashboardMetrics::TERMINATE, true);
    const bool in_time = SyncThread::invoke_function_with_timeout(
        [this] {
          QLOG_INFO("Cleaning up application services...");
          if (auto_update_) auto_update_->stop();
          CPULimit::get_shared_instance().stop();
          get_metrics_collector().stop_sending_remote_logs();
          QLOG_INFO("...Finished cleaning up application services");
        },
        Seconds(config().get_time_span("metrics_collector.max_cleanup_time").count()), "ShutdownThread");
    if (!in_time) QLOG_WARNING("Shutdown application services thread did not complete in time, terminating anyway");
  } catch (...) {
    // no_remote_log keeps this entry local, since the cleanup above may already have stopped the
    // remote sender.
    QLOG_OPT(::quarn::log::Level::ERROR, ({.no_remote_log = true, .exc_info = true}),
             "Exception while attempting to terminate application services.");
  }
}

// -------------------------------------------------------------------------------------------------
// The command-line run

void SyncApp::run_cmd_line(const std::function<void()>& wait_for_end) {
  QLOG_DEBUG("{} running. Press Ctrl+C to exit.", config().get_string("client.app_name"));
  auto thread = std::make_shared<SyncThread>([this] { run(); }, "SyncAppThread", true);
  thread->start();
  wait_for_end();
  thread->join();
  shutdown();
  std::abort();  // shutdown ends the process
}

}  // namespace quarn
