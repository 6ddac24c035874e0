// The program's entry and its start-up order, up to the moment the daemon thread "SyncAppThread"
// runs the application object: the process configuration (unhandled-exception handler, logging,
// profiler switches), the parent-process wait, the single-instance lock with the hand-over of a
// second instance's command line, the data migrations, the creation order of the shared objects,
// and the main thread's run loop.
//
//   int main() { return SyncAppDelegate::main(); }             // quarn-sync
//   int main() { return SyncAppDelegate::main_cmd_line(); }    // quarn-sync-cli
//
// `WindowsSyncAppDelegate` is the desktop program's delegate. With a user interface (the program's
// DesktopUI: a session with a display) the main thread runs its event loop, the UI manager answers
// RequestSyncShutdownNotification with its quit sequence, SIGINT and SIGTERM (and a restart) become
// such a request on the thread "SignalWaiter", and the shutdown reports go through the diagnostic
// reporter's dialogs. Without one, a run whose first sign-in and set-up are still to be made says
// on standard error that it cannot open a display for them. Its UI manager has no window (a second
// instance's `--open-file` is all it serves), and its run loop is the main thread waiting for the end: SIGINT or SIGTERM, or
// RequestSyncShutdownNotification (a restart or a quit request), each of which is answered with the
// orderly shutdown. A second instance hands its command line to the running
// one through a Unix socket of the user's runtime folder (same user only) and exits with 0; the
// running instance opens the item's page for `--open-file PATH`.
//
// The command-line run (`main_cmd_line`) takes the same steps up to the migrations, then builds the
// application object with the command-line run's delegate, signs in with the password grant (`-u` and a
// password from its safe source) or the stored session, prints progress, and runs until SIGINT or
// SIGTERM (exit code 0). A restart or sign-out request ends it with `kExitRestartRequested`, so that
// a service manager may start it again; a sync folder it cannot use ends it with 0 after it said
// why; a crash, from its first step on, with `kExitCommandLineCrash` after one line on standard
// error that names the failure and the log.
//
// Ownership and threads: the delegate lives for the whole process, on the main thread; the run loop
// owns the main thread after the start-up. SIGINT, SIGTERM and SIGUSR1 are blocked in every thread
// from the first line of `main` and taken only by the main thread's wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sync_app.h"

namespace quarn {

class LocalItemsInfoProvider;
class Oracle;
class QuestionPrefs;

namespace os {
class SingleInstanceHost;
}

// The exit code of a command-line run that ends on a restart or sign-out request (sysexits'
// EX_TEMPFAIL: start again later).
inline constexpr int kExitRestartRequested = 75;
// The exit code of a command-line run after a crash.
inline constexpr int kExitCommandLineCrash = 1;
// The exit code of a command-line run whose password the service refused: nobody is signed in,
// and starting it again with the same password cannot help (sysexits' EX_NOPERM).
inline constexpr int kExitNotSignedIn = 77;

// The desktop program's user interface, made by the program above the application layer: the UI
// manager that the application object drives, and the UI thread's event loop that the main thread
// runs once the start-up is done.
class DesktopUI {
 public:
  virtual ~DesktopUI() = default;
  virtual SyncAppUIManager& ui_manager() = 0;
  // Starts the user interface (the question displayer, the first pane). Main thread, before the loop.
  virtual void run_ui(std::shared_ptr<QuestionPrefs> question_prefs, Oracle& oracle, bool minimized) = 0;
  // Runs the event loop on the main thread; `on_started` runs on it once the loop runs (the window
  // is up). Returns when the loop ends (in practice the process ends first, through the terminator).
  virtual int run_loop(std::function<void()> on_started) = 0;
};

// Makes the user interface over the application object (main thread); none when the session has no
// display to show it on (the program then runs without a window).
using DesktopUIFactory = std::function<std::unique_ptr<DesktopUI>(SyncApp& sync_app)>;

class SyncAppDelegate : public ApplicationDelegate {
 public:
  // Opens a local item's page on the service, over the local items provider.
  using ViewOnQuarnFactory = std::function<std::function<void(const std::string& sys_path)>(
      std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider)>;

  // quarn-sync: configure_sync_app, then run_app. Returns the process's exit code where it does not
  // end through the terminator. `view_on_quarn`: the user interface's component; `drive_channel`:
  // the drive mode's channel; `ui_channel`: the external UI channel (the program passes them from
  // above the application layer). `desktop_ui`: the user interface; none (or none made): the
  // program runs without a window.
  static int main(ViewOnQuarnFactory view_on_quarn = {}, DriveChannelFactory drive_channel = {},
                  DesktopUIFactory desktop_ui = {}, UIChannelFactory ui_channel = {});
  // quarn-sync-cli.
  static int main_cmd_line(DriveChannelFactory drive_channel = {}, UIChannelFactory ui_channel = {});

  // The unhandled-exception handler, logging (level, file, rotation callback) and the profiler
  // switches. Returns the log file.
  // `log_to_stdout`: none, the build's default.
  static std::string configure_sync_app(std::function<bool()> is_logging_rollover_allowed_callback = {},
                                 std::optional<bool> log_to_stdout = std::nullopt);

  ~SyncAppDelegate() override;

  // The process's exit code when the start-up stops without the terminator (0, or 1 when the
  // stored data cannot be used).
  int exit_code() const { return exit_code_; }

  bool is_ui_visible() const override;
  void restart() override;
  void update_number_of_items_remaining_to_sync(std::int64_t count) override;

 protected:
  SyncAppDelegate();

  // The common start-up after the lock (the data migrations, then `handle_successfully_got_sync_lock`,
  // shared objects, first run, UI manager); false when the process is to stop (the lock is held by
  // another instance, or the stored data cannot be used).
  bool run_common();
  virtual bool get_application_lock();
  virtual void handle_could_not_get_application_lock();
  virtual void handle_successfully_got_sync_lock() {}
  void run_sync_app();

  // The UI manager in use: the desktop user interface's, or the window-less one.
  SyncAppUIManager* ui_manager_ = nullptr;
  std::unique_ptr<SyncAppUIManager> headless_ui_manager_;
  std::shared_ptr<QuestionPrefs> question_prefs_;
  std::unique_ptr<SyncApp> sync_app_;
  std::unique_ptr<DesktopUI> desktop_ui_;
  std::shared_ptr<SyncThread> sync_app_thread_;
  int exit_code_ = 0;
  static inline ViewOnQuarnFactory view_on_quarn_factory_;  // set by main, before the start-up
  static inline DriveChannelFactory drive_channel_factory_;  // set by main, before the start-up
  static inline DesktopUIFactory desktop_ui_factory_;  // set by main, before the start-up
  static inline UIChannelFactory ui_channel_factory_;  // set by main, before the start-up
};

class WindowsSyncAppDelegate final : public SyncAppDelegate {
 public:
  // The whole start-up and, when it goes on, the run loop. Returns when the process is to end
  // without the terminator (a second instance, a refusal).
  WindowsSyncAppDelegate();
  ~WindowsSyncAppDelegate() override;

 protected:
  void handle_could_not_get_application_lock() override;
  // Advances the previous generation's migration ("StartSync").
  void handle_successfully_got_sync_lock() override;

 private:
  void start_windows_run_loop();
  // The run loop of the user interface: the event loop on the main thread, the end signals on
  // "SignalWaiter", which ask for the orderly shutdown (the UI manager's quit sequence).
  void start_desktop_ui_run_loop();
  void handle_run_loop_started();
  void handle_startup_again(const std::vector<std::string>& arguments);

  std::unique_ptr<os::SingleInstanceHost> instance_host_;
  std::shared_ptr<SyncThread> signal_waiter_;
};

// The arguments of the log line "Calling start_application: {}": the process's arguments with the
// password and the overrides masked.
std::vector<std::string> arguments_for_log();

}  // namespace quarn
