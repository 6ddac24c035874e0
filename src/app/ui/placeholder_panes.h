// Plain controllers of the main window's panes over the main form of the UI port, for as long as
// the full panes are not built: the main view shows the status as a line of text, hosts the
// notification-area icon and menu, opens the sync folder on a left click of the icon while signed
// in, and hides (never closes) the window when the user closes it; the welcome and folder-choice
// panels carry their buttons to the UI manager; the problem-files window and the end-of-life dialog
// show their forms. The sign-in pane has no view of its own here: signing in goes through the
// system browser (the application's sign-in front-ends).
//
// Threads: as pane_controllers.h: any thread; the form is touched only on the UI thread, through
// the dispatcher (posted; `close_window` waits). The visibility flags are atomics written where the
// visibility is asked for, so that queries never wait for the UI thread. A posted call that is still
// queued when its controller is destroyed (on the UI thread) does nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"

namespace quarn::ui {

struct PlaceholderMainViewCallbacks {
  std::function<bool()> is_logged_in;
  std::function<void()> open_folder;
  // Asked when the user closes the window: true hides it.
  std::function<bool()> window_should_close;
  std::function<std::string_view()> current_status;
};

class PlaceholderMainViewController final : public MainViewController {
 public:
  // On the UI thread. The form and the dispatcher must outlive the controller.
  PlaceholderMainViewController(MainForm& form, Dispatcher& dispatcher, PlaceholderMainViewCallbacks callbacks);

  bool is_host_available() override { return !closed_.load(); }
  NativeMenu& create_native_tray_menu() override { return form_.tray_menu(); }
  Dispatcher& dispatcher() override { return dispatcher_; }

  void enable(bool enabled) override;
  void show_or_hide_all_elements(bool show) override;
  void refresh() override;
  void close_window() override;
  void activate_and_show() override;
  void switch_to_status_tab() override;
  void switch_to_help_tab() override;
  void set_sync_eol_message_in_status_pane(int notification_type) override;
  void set_tray_icon(const std::string& frame) override;
  void set_window_visibility(bool visible) override;
  bool is_window_visible() override { return visible_.load(); }
  Form* get_main_view() override;

  // The text the Status tab shows for a status.
  static std::string status_text(std::string_view status);

 private:
  MainForm& form_;
  Dispatcher& dispatcher_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  PlaceholderMainViewCallbacks callbacks_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};
};

class PlaceholderLoginViewController final : public LoginViewController {
 public:
  void enable(bool enabled) override;
  void navigate_to_login_url() override;
  void navigate_to_updating_resource() override;
  bool is_view_visible() override { return false; }
};

class PlaceholderWelcomeViewController final : public WelcomeViewController {
 public:
  // On the UI thread: `start_syncing` and `customize` are the panel's two buttons.
  PlaceholderWelcomeViewController(MainForm& form, Dispatcher& dispatcher, std::function<void()> start_syncing,
                                   std::function<void()> customize);
  void enable(bool enabled) override;
  bool window_should_close() override { return true; }

 private:
  MainForm& form_;
  Dispatcher& dispatcher_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class PlaceholderFolderSettingsViewController final : public FolderSettingsViewController {
 public:
  // On the UI thread: `close` is the Back and the Continue buttons.
  PlaceholderFolderSettingsViewController(MainForm& form, Dispatcher& dispatcher, std::function<void()> close);
  void enable(bool enabled) override;
  void set_user_info_text_fields(const std::string& display_user_name, const std::string& login_name) override;

 private:
  MainForm& form_;
  Dispatcher& dispatcher_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class PlaceholderProblemFilesWindowController final : public ProblemFilesWindowController {
 public:
  PlaceholderProblemFilesWindowController(ProblemFilesForm& form, Dispatcher& dispatcher)
      : form_(form), dispatcher_(dispatcher) {}
  void show_window() override;
  void close_window() override;

 private:
  ProblemFilesForm& form_;
  Dispatcher& dispatcher_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class PlaceholderEolDialogWindowController final : public EolDialogWindowController {
 public:
  // On the UI thread: the close button hides the dialog.
  PlaceholderEolDialogWindowController(EolDialogForm& form, Dispatcher& dispatcher);
  bool is_visible() override { return visible_.load(); }
  void show_window() override;
  void hide_window() override;
  void update_contents_for_notification_type(int notification_type) override;

 private:
  EolDialogForm& form_;
  Dispatcher& dispatcher_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::atomic<bool> visible_{false};
};

}  // namespace quarn::ui
