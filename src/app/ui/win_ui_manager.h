// The UI manager of this platform: the window over the UI port (the main form of the toolkit), the
// pane switches on the UI thread, the next instance's command line, and the quit sequence's window
// steps. Exported as `UIManager`.
//
//   auto toolkit = make_qt_ui_toolkit(argc, argv);
//   UIManager ui(app, *toolkit);                          // main thread: builds the form hidden
//   ui.run_ui(store, oracle, /*minimized=*/true);
//   toolkit->run([&] { ui.handle_startup(); });
//
// Pane switches are posted to the UI thread and run there under the window lock; the quit
// sequence marks the windows closed under the same lock, takes the main view and the problem-files
// window out and hands their closing to the UI thread: on the UI thread (the tray's Quit) it runs at
// once, on a worker it is posted without waiting, so a quit never waits for the UI thread while the
// UI thread waits for it (a switch that runs after the quit finds no window and is skipped).
//
// Threads: built on the UI thread; then as BaseUIManager. `window_mutex_` of this class (a leaf)
// guards the pane switches against the quit sequence's taking of the windows.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/desktop_alert_builder.h"
#include "app/ui/port/ui_toolkit.h"
#include "app/ui/ui_manager.h"

namespace quarn::ui {

class TrayBalloonAlertHost;
class LoginViewDelegate;

class WinUIManager : public BaseUIManager {
 public:
  // On the UI thread: the main form, the controllers, the tray icon and menu, the alert center.
  WinUIManager(UIManagerApp& app, UiToolkit& toolkit, UIManagerOptions options = {});
  ~WinUIManager() override;

  void run_ui(ModalAlertDisplayer::StoreAnswer store, Oracle& oracle, bool minimized = false) override;

  bool is_visible() const override;
  // The desktop session ends (the system shuts down): the windows close for good, then the program
  // ends in order (RequestSyncShutdownNotification). Any thread.
  void handle_session_end();
  // The run loop runs: a second instance may now hand its command line over.
  void handle_startup();
  // A second instance's command line (any thread; the host's thread in the program).
  void handle_startup_again(const std::vector<std::string>& arguments) override;
  bool is_logged_in();
  bool window_should_close();
  void handle_preferences() override;

  MainForm& main_form() { return *form_; }
  UiToolkit& toolkit() { return toolkit_; }

 protected:
  void set_is_visible(bool is_visible) override;
  void do_transition_to_pane(std::string_view destination_pane, bool minimized) override;
  void quit_platform_steps() override;
  std::shared_ptr<LoginViewController> create_login_view_controller() override;
  std::shared_ptr<MainViewController> create_main_view_controller() override;
  std::shared_ptr<FolderSettingsViewController> create_folder_settings_view_controller() override;
  std::shared_ptr<WelcomeViewController> create_welcome_view_controller() override;
  std::shared_ptr<EolDialogWindowController> create_eol_dialog_window_controller() override;
  std::shared_ptr<ProblemFilesWindowController> create_problem_files_window_controller() override;
  std::shared_ptr<DesktopAlertCenterNew> create_desktop_alert_center() override;

 private:
  void initialize_tray();
  void run_on_worker(std::function<void()> work, std::string name);

  UiToolkit& toolkit_;
  std::unique_ptr<MainForm> form_;
  std::shared_ptr<TrayBalloonAlertHost> balloon_host_;
  std::unique_ptr<WindowsDesktopAlertBuilder> alert_builder_;
  std::unique_ptr<LoginViewDelegate> login_delegate_;  // the sign-in pane's view of this object
  std::mutex window_mutex_;  // pane switches against the quit sequence
  bool windows_closed_ = false;  // guarded by window_mutex_
  // Posted pane switches run only while this object exists (both on the UI thread).
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::mutex workers_mutex_;  // guards workers_
  std::vector<std::shared_ptr<SyncThread>> workers_;
};

using UIManager = WinUIManager;

}  // namespace quarn::ui
