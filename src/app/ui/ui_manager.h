// The UI manager: the mediator between the application object and every controller of the user
// interface. It builds the controllers, owns the shell-integration services and the question
// displayer, keeps the state machine that decides which pane the one main window shows (sign-in,
// the updating page, welcome, folder choice, the main pane), answers the notification-area menu's
// questions (its data source) and carries out its commands (its delegate), and runs the progress
// refresh while files sync and the end-of-life notice loop.
//
// `BaseUIManager` is the platform-neutral part; `WinUIManager` (win_ui_manager.h) supplies the
// window over the UI port and is the program's `UIManager`.
//
//   WinUIManager ui(app, toolkit, options);          // main thread, after SyncApp
//   sync_app.set_ui_manager(&ui);
//   ui.run_ui(store, oracle, /*minimized=*/true);     // before the run loop starts
//
// Events outside the state machine's table are never thrown at whoever fired them: they are logged
// at ERROR and handled from the nearest safe state (LOGOUT while choosing the folder first closes
// the folder choice, then signs out); any other refused event leaves the state as it is.
//
// Threads: run_ui on the main (UI) thread; the commands from the UI thread (the menu, the window)
// or the named workers of the sign-in, the problem files and the timers; the notification
// handlers on the posting thread. The counters are atomics. `view_mutex_` (a leaf) guards the current
// view; `timer_mutex_` (a leaf) guards the progress timer; `subscriptions_mutex_` (a leaf) the
// subscriptions. No lock of this class is held while a controller, the application or the
// notification center is called, and none while waiting for another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync_app.h"
#include "app/ui/confirm_quit.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/question/modal_alert_displayer.h"
#include "app/ui/tray_icon_controller.h"
#include "app/ui/tray_menu.h"
#include "app/ui/tray_menu_controller.h"
#include "app/ui/ui_manager_app.h"
#include "app/ui/ui_manager_fsm.h"
#include "desktop_utils/timing.h"
#include "oracle/oracle.h"
#include "sync/preferences_manager.h"
#include "util/notification_center.h"

namespace quarn {
class SyncAppStatusNotification;
class SyncRootFolder;
class SyncThread;
}  // namespace quarn

namespace quarn::ui {

class ContextMenuService;
class ProblemFilesSource;
class DesktopAlertCenterNew;
class EolNoticeLoop;
class IconOverlayService;
class ModalAlertDisplayer;
class TimeRemainingStringBuilder;

// The problem-files window's delegates (the UI manager is both).
class IRetryAllDelegate {
 public:
  virtual ~IRetryAllDelegate() = default;
  virtual void handle_retry_all() = 0;
};

class IProblemFilesDelegate {
 public:
  virtual ~IProblemFilesDelegate() = default;
  virtual void problem_files_changed(std::int64_t num_problem_files) = 0;
};

// What the UI manager reaches outside the user interface; every member has the program's default.
struct UIManagerOptions {
  // None: Environment::is_quarn_desktop().
  std::optional<bool> drive_mode;
  // The shell-integration services; none: the socket services over the application.
  std::shared_ptr<ContextMenuService> context_menu_service;
  std::shared_ptr<IconOverlayService> icon_overlay_service;
  // Build no shell-integration services at all (tests of other parts).
  bool without_shell_services = false;
  // The drive's open files, for the question before quitting.
  OpenFileHandlesSource open_file_handles;
  // How long the question before quitting waits for the drive.
  std::chrono::milliseconds open_file_handles_timeout{2000};
  // Shows a modal alert and answers its button; none: ModalAlert::show_alert_box.
  std::function<std::string_view(std::string_view message, std::string_view title, std::string_view type, Form* owner)>
      show_alert;
  // The preference SYNC_DIRECTORY_PATH (none when empty); none: the preference.
  std::function<std::optional<std::string>()> sync_directory;
  // The preferences DISPLAY_USER_NAME and LOGIN_NAME; none: the preferences.
  std::function<std::pair<std::string, std::string>()> user_info_texts;
  // The preference QUARN_HOMEPAGE; none: the preference.
  std::function<std::string()> homepage;
  // Opens a folder in the file browser / an address in the browser; none: os::open_folder and
  // open_url_in_browser.
  std::function<void(const std::string& folder)> open_folder;
  std::function<void(const std::string& url)> open_url;
  // The preferences the main window reads and writes as text; none: the shared preferences.
  std::function<std::string(PreferenceKey key)> read_preference;
  std::function<void(PreferenceKey key, const std::string& value)> write_preference;
  // Whether the previous generation's migration shows its migrating display; none: Gen3Migration.
  std::function<bool()> should_show_migrating_ui;
  // A sync root folder for the welcome and folder-choice panes' questions; none: the run mode's.
  std::function<std::unique_ptr<SyncRootFolder>()> make_sync_root_folder;
  // The problems the problem-files window lists; none: the item-status table and tracker.
  std::function<std::shared_ptr<ProblemFilesSource>()> problem_files_source;
  // The progress refresh period; none: `ui.time_remaining.regular_update_period`.
  std::optional<Seconds> progress_period;
  // The end-of-life loop's seams.
  std::function<std::unique_ptr<EolNoticeLoop>(EolDialogWindowController& dialog,
                                               std::function<void(int)> banner)>
      make_eol_loop;
};

class BaseUIManager : public SyncAppUIManager,
                      public ITrayMenuControllerDataSource,
                      public ITrayMenuControllerDelegate,
                      public IRetryAllDelegate,
                      public IProblemFilesDelegate {
 public:
  static constexpr std::string_view kSubscriber = "UIManager";
  static constexpr std::string_view kMetricModule = "ui_manager";

  ~BaseUIManager() override;
  BaseUIManager(const BaseUIManager&) = delete;
  BaseUIManager& operator=(const BaseUIManager&) = delete;

  // Starts the UI: the question displayer, the first event, the subscriptions. Main thread, once.
  virtual void run_ui(ModalAlertDisplayer::StoreAnswer store, Oracle& oracle, bool minimized = false);

  // SyncAppUIManager
  void start_welcome_tour() override;
  void start_syncing() override;
  void start_sync_eol_timer_thread() override;
  void set_synchronous_updating_state(bool is_complete) override;
  void update_number_of_items_remaining_to_sync(std::int64_t num_items_remaining) override;
  void handle_open_folder() override;
  bool is_visible() const override = 0;

  void customize_folder_settings();
  void show_window();
  // `minimized` none: the window keeps its visibility.
  void transition_to_pane(std::string_view destination_pane, std::optional<bool> minimized = std::nullopt);
  bool get_sync_framework_initialized();
  // ValueError "SyncFramework has to be initialized." before the framework exists.
  const IconOverlayProvider* sync_framework_icon_overlay_provider();
  std::optional<std::string> sync_directory() const;
  void handle_help();
  // The pane asked for last, or empty.
  std::string_view current_view() const;
  std::string_view state() const { return fsm_.current(); }
  // Closing the folder choice (its buttons, the window's close box): back to the welcome pane;
  // answers false (the window stays open).
  bool handle_folder_settings_close();
  void handle_session_renewal_failure();
  // The sign-in pane's completion, on "CompleteAuthenticationThread": exchanges the code under the
  // application's authentication lock, then (signed in) starts sync on "StartSyncThread"; an empty
  // code or a failed exchange calls `failure_handler`. `should_allow_login` false (signed in
  // meanwhile) only logs.
  // `redirect_uri`: the loopback redirect the code was issued for (the system browser's sign-in);
  // empty: the configured one.
  void complete_authentication(const std::string& code, const std::string& used_flow,
                               const std::function<void()>& failure_handler,
                               const std::function<bool()>& should_allow_login,
                               const std::string& redirect_uri = {});

  // ITrayMenuControllerDataSource
  std::string_view current_sync_app_status() override;
  std::string current_error_message() override { return {}; }
  std::int64_t number_of_files_in_process() override { return items_remaining_.load(); }
  std::optional<double> time_remaining_to_sync() override;
  std::string formatted_time_remaining_to_sync() override;
  std::int64_t number_of_problem_files() override { return problem_files_.load(); }

  // ITrayMenuControllerDelegate
  void handle_pause() override;
  void handle_resume() override;
  void handle_quit() override;
  void handle_logout() override;
  void handle_send_logs() override;
  void handle_show_problem_files() override;
  void handle_login() override;
  void handle_quarn_support() override;
  void handle_open_site() override;
  void handle_preferences() override;

  // IRetryAllDelegate, IProblemFilesDelegate
  void handle_retry_all() override;
  void problem_files_changed(std::int64_t num_problem_files) override;

  // The quit sequence (after the confirmation, or for a shutdown request, which runs it on
  // "QuitSequenceThread", outside the notification's delivery). Only the first call acts. Ends the
  // process in the program (the application's shutdown).
  void handle_quit_logic(bool due_to_auto_update);

  // Whether the progress timer runs.
  bool progress_timer_running() const;

 protected:
  explicit BaseUIManager(UIManagerApp& app, UIManagerOptions options);

  // Builds the controllers through the factories, the shell services and the state machine's
  // actions. The platform's constructor calls it once its window exists.
  void build_controllers();
  // The platform's part of the start: the status display and one application of the status.
  void initialize_views();
  // Ends the subscriptions and joins (bounded) the threads of this object; the platform's
  // destructor calls it first, so that no thread calls the platform's part while it goes away.
  void join_threads();
  // The platform's steps of the quit sequence, before the base steps.
  virtual void quit_platform_steps() {}

  virtual void set_is_visible(bool is_visible) = 0;
  virtual void do_transition_to_pane(std::string_view destination_pane, bool minimized) = 0;
  virtual std::shared_ptr<LoginViewController> create_login_view_controller() = 0;
  virtual std::shared_ptr<MainViewController> create_main_view_controller() = 0;
  virtual std::shared_ptr<FolderSettingsViewController> create_folder_settings_view_controller() = 0;
  virtual std::shared_ptr<WelcomeViewController> create_welcome_view_controller() = 0;
  virtual std::shared_ptr<EolDialogWindowController> create_eol_dialog_window_controller() = 0;
  virtual std::shared_ptr<ProblemFilesWindowController> create_problem_files_window_controller() = 0;
  virtual std::shared_ptr<DesktopAlertCenterNew> create_desktop_alert_center() = 0;

  // Starts sync on "StartSyncThread" (the welcome pane's start, with the tour not allowed).
  void start_sync_on_separate_thread(bool allow_welcome = true);

  // The controllers, as they are now: the main view and the problem files go at the quit sequence.
  std::shared_ptr<MainViewController> main_view() const;
  std::shared_ptr<ProblemFilesWindowController> problem_files_window() const;
  // Takes them out for the quit sequence (they are kept alive, never used again).
  std::shared_ptr<MainViewController> take_main_view();
  std::shared_ptr<ProblemFilesWindowController> take_problem_files_window();

  UIManagerApp& app_;
  UIManagerOptions options_;
  const bool drive_mode_;
  std::shared_ptr<LoginViewController> login_view_;
  std::shared_ptr<FolderSettingsViewController> folder_settings_view_;
  std::shared_ptr<WelcomeViewController> welcome_view_;
  std::shared_ptr<EolDialogWindowController> eol_dialog_;
  std::unique_ptr<TrayIconController> tray_icon_controller_;
  std::unique_ptr<TrayMenuController> tray_menu_controller_;
  UiManagerFsm fsm_;

 private:
  // Fires the event; an event outside the table is logged and handled from the nearest safe state.
  void fire(std::string_view event, Minimized minimized = Minimized::ABSENT);
  void register_enter_actions();
  void on_sync_app_status_changed(std::string_view status);
  void start_progress_timer();
  void stop_progress_timer();
  void refresh_views();
  void unsubscribe_run_ui_subscriptions();
  void show_alert(std::string_view message, std::string_view title, std::string_view type, Form* owner,
                  std::string_view* answer = nullptr);

  std::atomic<std::int64_t> items_remaining_{0};
  std::atomic<std::int64_t> problem_files_{0};

  mutable std::mutex window_mutex_;  // guards main_view_, problem_files_window_, retired_
  std::shared_ptr<MainViewController> main_view_;
  std::shared_ptr<ProblemFilesWindowController> problem_files_window_;
  std::vector<std::shared_ptr<void>> retired_;

  mutable std::mutex view_mutex_;  // guards current_view_
  std::string_view current_view_;

  std::shared_ptr<ContextMenuService> context_menu_service_;
  std::shared_ptr<IconOverlayService> icon_overlay_service_;

  std::mutex builder_mutex_;  // serialises the time-remaining builder
  std::unique_ptr<TimeRemainingStringBuilder> time_remaining_builder_;

  mutable std::mutex timer_mutex_;  // guards the members below
  std::optional<IntervalTimer> progress_timer_;
  std::vector<std::shared_ptr<Thread>> stopped_timers_;  // joined (bounded) by the destructor

  std::unique_ptr<ModalAlertDisplayer> question_displayer_;
  std::atomic<bool> question_displayer_stopped_{false};
  std::atomic<bool> quitting_{false};
  std::unique_ptr<EolNoticeLoop> eol_loop_;
  std::once_flag eol_started_;

  std::mutex subscriptions_mutex_;  // guards the members below
  std::vector<Subscription> run_ui_subscriptions_;
  std::optional<Subscription> status_display_subscription_;

  std::mutex threads_mutex_;  // guards workers_
  std::vector<std::shared_ptr<SyncThread>> workers_;
};

}  // namespace quarn::ui
