// The one application object of the process. `SyncApp` is built on the main thread during the
// start-up and then runs on the daemon thread "SyncAppThread": it signs the user in (the stored
// session, or the password grant of a command-line run), opens the persistent state, and either
// starts the welcome tour or starts syncing, which establishes the sync folder and builds and
// starts the sync framework through its controller. The user interface calls it for everything
// that concerns the whole application (pause, resume, time remaining, sending logs, signing out,
// quitting). It owns the orderly ways out: `shutdown`, `restart`, `logout`, and `terminate`, which
// acts on its first call only and is also the unhandled-exception handler's termination callback.
//
//   SyncApp app(oracle, question_prefs, delegate);     // main thread, after the migrations
//   app.set_ui_manager(ui_manager);
//   start "SyncAppThread" on app.run();
//   ...
//   app.shutdown();                                    // ends the process
//
// A command-line run (no user interface) builds it with `SyncAppParts::command_line_run`, the
// command-line run's delegate `PlaceholderSyncAppDelegate` and its UI manager `PlaceholderUIManager`
// (it has no window to update), and `run_cmd_line()` drives it until the user interrupts it.
//
// When the sign-in fails for lack of network, the client reports itself OFFLINE and signs in
// again once a later CommunicationStatusChangedNotification reports ONLINE; that retry runs on a
// thread of its own ("AutoLoginRetry"), never inside the notification's delivery.
//
// Ownership: the start-up owns the object for the life of the process; the broker, the question
// preferences, the delegate and the UI manager outlive it. The framework controller, the sync
// folder and the metrics recorders are made by the start of sync and kept until the process ends.
//
// A sync folder missing at the start with the disk that held it is waited for on "SyncFolderWait";
// once it is back, that thread establishes it (checking its identity) and starts sync.
//
// Threads: the constructor on the main thread; `run` and the start of sync on "SyncAppThread" (or
// "StartSyncThread"/"AutoLoginRetry"/"SyncFolderWait"); the stops on "ShutdownThread"/"LogoutThread" (bounded);
// queries from the UI thread. `authentication_lock` (plain, not re-entrant, level
// sync_app_authentication: the outermost lock of the program) serialises the start of sync with
// the sign-in pane's completion. `mutex_` (leaf) guards the members the start of sync sets and
// the queries read; it is never held while calling out. `terminate` acts once, however many
// threads race into it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/auto_update/auto_update.h"
#include "app/command_line_parser.h"
#include "app/drive_channel.h"
#include "app/quarn_authentication.h"
#include "app/ui_channel.h"
#include "sync/core/sync_control.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {

class CACert;
class ConfigValuesOverwriteForSelectEnterprises;
class IconOverlayProvider;
class LocalItemsInfoProvider;
class Oracle;
class QuestionPrefs;
class RemoteControlAPIServer;
class StartupMessageRunner;
class IdleMemoryRelease;
class SyncAppStatus;
class SyncFrameworkController;
class SyncFrameworkMetrics;
class SyncRootFolder;
class SyncThread;
struct SyncConfigs;
struct SyncFrameworkServices;
class Gen3Migration;

// What the application object asks of the platform's application delegate.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Whether the window is shown (before the UI manager exists: whether -x was given).
  virtual bool is_ui_visible() const = 0;
  // Starts the program anew (the orderly shutdown follows).
  virtual void restart() = 0;
  // The number of items still to sync, for the user interface.
  virtual void update_number_of_items_remaining_to_sync(std::int64_t count) = 0;
};

// The delegate of a command-line run, complete as it is: there is no window to show or update, and a
// restart only posts RequestSyncShutdownNotification (the run answers it by ending).
class PlaceholderSyncAppDelegate final : public ApplicationDelegate {
 public:
  bool is_ui_visible() const override { return false; }
  void restart() override;
  void update_number_of_items_remaining_to_sync(std::int64_t) override {}
};

// What the application object asks of the UI manager. Every operation of the base does nothing,
// which is what a run without a window needs; a user interface overrides what it shows.
class SyncAppUIManager {
 public:
  virtual ~SyncAppUIManager() = default;
  virtual void start_welcome_tour() {}
  virtual void start_syncing() {}
  virtual void start_sync_eol_timer_thread() {}
  // false before the synchronous update check, true after it (also after a failure).
  virtual void set_synchronous_updating_state(bool /*is_complete*/) {}
  virtual void update_number_of_items_remaining_to_sync(std::int64_t /*count*/) {}
  virtual void handle_open_folder() {}
  virtual bool is_visible() const { return false; }
  // The command line of a second instance, handed over to this one.
  virtual void handle_startup_again(const std::vector<std::string>& /*arguments*/) {}
};

// The UI manager of the command-line run: no window, so nothing to do.
class PlaceholderUIManager final : public SyncAppUIManager {};

// What the program supplies from the layers above the application object, and the test seams.
struct SyncAppParts {
  // A command-line run: `-u` with the password below signs in directly (the password grant).
  bool command_line_run = false;
  // The password of a direct sign-in (read from its safe source by the program): with `-u`, either
  // program signs in with the password grant. Dropped once the sign-in object has it.
  std::optional<std::string> password;
  // Ends the process (tests record the call); none: SyncAppTerminator::terminate.
  std::function<void(std::string_view shutdown_action, const std::string& title, const std::string& message)>
      terminate_process;
  // The services of the framework (the session and network layer of the cloud side); none: the
  // process's OAuth2 session and network layer.
  std::function<SyncFrameworkServices()> framework_services;
  // The options of the sign-in; none: the defaults.
  std::optional<QuarnAuthenticationOptions> authentication_options;
  // Called on the starting thread once the framework runs (the command-line run's progress).
  std::function<void(const std::shared_ptr<SyncFrameworkController>& controller)> sync_framework_started;
  // Called on the starting thread when sync cannot start because the sync folder cannot be used
  // (made, moved aside, or on a file system the client syncs), after its notification, with why.
  // A folder that is missing is waited for instead.
  std::function<void(const std::string& reason)> sync_folder_refused;
  // Budget of each framework stop (shutdown, logout); none: 1 s.
  std::optional<Seconds> framework_stop_budget;
  // The test-harness control server's upload of its test log file (the path; the uploaded file's
  // id or none); none: the application's own (see `upload_test_log_file`).
  std::function<std::optional<std::string>(const std::string& file_sys_path)> upload_test_log_file;
  // The update worker's seams; none: its defaults.
  std::optional<AutoUpdateOptions> auto_update_options;
  // The previous generation's migration, advanced at each start of syncing and handed to the
  // framework (the local side's creates reuse its old files); none: the process's.
  std::shared_ptr<Gen3Migration> gen3_migration;
  // The drive mode's channel; none: the drive mode starts without one.
  DriveChannelFactory drive_channel;
  // The external UI channel, made while `ipc.enable_external_ui` is on; none: no channel.
  UIChannelFactory ui_channel;
  // Called on the starting thread when sync waits for a sync folder whose disk is not there (its
  // stored path); none: only the log tells.
  std::function<void(const std::string& sys_path)> waiting_for_sync_folder;
};

class SyncApp {
 public:
  static constexpr std::string_view kMetricModule = "sync_app";

  // The construction steps: the termination callback, tracking numbers, the -o overrides, the
  // system information, the launch metric of -met, the CA bundle, telemetry, the sign-in object,
  // the start-up message runner, the per-enterprise overrides, the status.
  SyncApp(Oracle& oracle, std::shared_ptr<QuestionPrefs> question_prefs, ApplicationDelegate& application_delegate,
          SyncAppParts parts = {});
  ~SyncApp();
  SyncApp(const SyncApp&) = delete;
  SyncApp& operator=(const SyncApp&) = delete;

  void set_ui_manager(SyncAppUIManager* ui_manager);
  // What opens a local item's page on the service (the user interface's component, over the local
  // items provider); none: nothing opens. Set once, before `run`.
  void set_view_on_quarn(std::function<void(const std::string& sys_path)> view_on_quarn) {
    view_on_quarn_ = std::move(view_on_quarn);
  }

  // "SyncAppThread": signs in, then the welcome tour or the start of sync.
  void run();
  // The command-line run: "SyncAppThread" on run(), the main thread waits until `wait_for_end`
  // returns, then the bounded join and the shutdown (which ends the process).
  [[noreturn]] void run_cmd_line(const std::function<void()>& wait_for_end);

  // The welcome tour, or the start of sync (`newly_logged_in`: signed in just now through the
  // sign-in pane).
  void start_sync_and_update_ui(bool newly_logged_in = false, bool allow_welcome = true);
  // Whether the start of sync goes through the welcome tour first (no sync folder is chosen yet).
  bool welcome_tour_comes_first() const;
  void init_persistent_state();
  // One update check on the calling thread when updates are allowed; the UI manager is told that
  // it runs and that it is complete (also after a failure).
  void synchronous_auto_update();

  void pause_sync(const SyncControlFlags& control_flags = {});
  void resume_sync(const SyncControlFlags& control_flags = {});
  // The application status (a SyncAppStatusValue member).
  std::string_view current_status() const;
  // Seconds remaining; none while the estimate is being computed or before syncing.
  std::optional<std::int64_t> get_time_remaining() const;
  bool sync_framework_initialized() const;
  const IconOverlayProvider* icon_overlay_provider() const;
  std::shared_ptr<LocalItemsInfoProvider> local_items_info_provider() const { return local_items_info_provider_; }
  std::shared_ptr<SyncFrameworkController> sync_framework_controller() const;
  // The drive mode's channel once sync has started, or null.
  std::shared_ptr<DriveChannel> drive_channel() const;
  // Step 2j of the start of sync: while `ipc.enable_external_ui` is on (and a factory was given),
  // makes the external UI channel over `controller` (stopping one of an earlier start of sync
  // first) and starts it; its `quit` is the orderly `shutdown`. A channel that cannot be made or
  // started is logged and syncing goes on without it.
  void start_external_ui_channel(const std::shared_ptr<SyncFrameworkController>& controller);
  // The external UI channel once started, or null.
  std::shared_ptr<UIChannel> ui_channel() const;
  void view_on_quarn(const std::string& sys_path);
  bool is_ui_visible() const;
  void send_logs();
  void dump_application_state();

  // Stops the framework (1 s, "LogoutThread"), clears the session, removes the folder's bookmark,
  // then restart().
  void logout(bool user_initiated = true);
  void restart();
  // Stops the framework (1 s, "ShutdownThread"), then terminate(NONE). Ends the process.
  void shutdown(bool due_to_auto_update = false);
  // Only the first call acts: the application services' clean-up (3 s), then the terminator.
  void terminate(std::string_view shutdown_action = "NONE", const std::string& title = {},
                 const std::string& message = {});

  QuarnAuthentication& authentication() { return *authentication_; }
  RankedMutex& authentication_lock() { return authentication_lock_; }
  bool has_renewed_session() const { return has_renewed_session_; }
  bool should_defer_to_ui_login() const { return should_defer_to_ui_login_; }
  void set_should_defer_to_ui_login(bool value) { should_defer_to_ui_login_ = value; }

  // The launch metric (type "startup") with this status.
  void record_launch_metric(std::string_view status);

 private:
  // Steps 1 to 4 of the sign-in and start; false when the sign-in failed.
  void authorize_and_start();
  void subscribe_for_online_retry();
  void start_sync(bool newly_logged_in);
  Gen3Migration& gen3_migration() const;
  // `migrate_if_needed("StartSync")`; a failure is logged and syncing goes on.
  void advance_gen3_migration();
  // The drive mode: makes the drive channel once (no-op in the other mode or without a factory).
  void start_drive_channel();
  // (folder path, new); none when the folder could not be established (a notification was posted),
  // with `folder_missing` set when it is missing from a file system that is not there.
  std::optional<std::pair<std::string, bool>> establish_sync_folder(bool& folder_missing);
  // Establishes the folder and builds the framework over it; false when the folder could not be
  // established.
  bool establish_folder_and_build_framework(bool& folder_missing);
  // Starts the built framework and what runs beside it (the progress, the control server, updates).
  void start_built_framework();
  // A sync folder missing with its disk: "SyncFolderWait" waits for it (polling at
  // `client.sync_root_folder_wait_interval`) and then establishes it again and starts sync; a
  // folder found there that is not the tracked one is refused as at any start (moved aside).
  void wait_for_sync_folder();
  void start_sync_when_folder_is_back(const std::stop_token& stop);
  // Ends the wait (the ways out, before the framework stops) and joins it, bounded.
  void stop_waiting_for_sync_folder();
  SyncConfigs sync_configs(const std::string& sync_root_sys_path, bool sync_root_is_new) const;
  void build_sync_framework(const std::string& sync_root_sys_path, bool sync_root_is_new);
  // Stops the framework on `thread_name`, bounded; false when the budget ran out.
  bool stop_sync_framework_bounded(const std::string& thread_name);
  void record_metric(std::string_view metric_type, bool with_uptime, std::map<std::string, std::string> tags = {});
  // Step 5 of the start of sync: the control server over the controller, launched when enabled.
  void launch_remote_control_api_server(const std::shared_ptr<SyncFrameworkController>& controller);
  // What the control server's send_logs uploads its test file with.
  std::function<std::optional<std::string>(const std::string& file_sys_path)> upload_test_log_file() const;
  void terminate_application_services();

  Oracle& oracle_;
  std::shared_ptr<QuestionPrefs> question_prefs_;
  ApplicationDelegate& application_delegate_;
  SyncAppParts parts_;
  const ParsedArguments& args_;
  const std::chrono::steady_clock::time_point sync_start_time_;
  // The process-wide failure handler's callback into this object, cleared when it goes.
  std::optional<std::uint64_t> termination_callback_token_;
  SyncAppUIManager* ui_manager_ = nullptr;
  std::function<void(const std::string& sys_path)> view_on_quarn_;
  std::shared_ptr<LocalItemsInfoProvider> local_items_info_provider_;
  std::unique_ptr<QuarnAuthentication> authentication_;
  std::unique_ptr<ConfigValuesOverwriteForSelectEnterprises> sync_app_config_values_overwrite_;
  std::unique_ptr<StartupMessageRunner> startup_message_runner_;
  std::unique_ptr<SyncAppStatus> status_;
  // Gives the memory a busy period freed back once sync is complete.
  std::unique_ptr<IdleMemoryRelease> idle_memory_release_;
  std::unique_ptr<AutoUpdate> auto_update_;

  RankedMutex authentication_lock_{LockLevel::sync_app_authentication};
  std::atomic<bool> has_renewed_session_{false};
  std::atomic<bool> should_defer_to_ui_login_{false};
  std::atomic<bool> terminating_{false};

  mutable std::mutex mutex_;  // guards the members below
  std::shared_ptr<SyncFrameworkController> sync_framework_controller_;
  std::shared_ptr<DriveChannel> drive_channel_;
  std::shared_ptr<UIChannel> ui_channel_;
  std::unique_ptr<SyncRootFolder> sync_root_folder_;
  std::unique_ptr<SyncFrameworkMetrics> sync_framework_metrics_;
  std::unique_ptr<RemoteControlAPIServer> remote_control_api_server_;
  std::optional<Subscription> online_retry_subscription_;
  std::shared_ptr<SyncThread> online_retry_thread_;
  // When the budget that held the last sign-in lets it go again (system clock ticks; 0: none).
  std::atomic<std::chrono::system_clock::rep> sign_in_allowed_after_{0};
  std::stop_source sync_folder_wait_stop_;  // requested once, by the ways out
  std::shared_ptr<SyncThread> sync_folder_wait_thread_;
};

}  // namespace quarn
