// The controllers of the main window's panes and child windows, as the UI manager drives them: the
// sign-in pane, the main view (Status, Settings and Help, the host of the notification-area icon
// and menu), the welcome and folder-choice panes, the problem-files window and the end-of-life
// dialog. The UI manager builds them through its factories (UIManagerPanes) and only calls these
// operations; the panes beside this header implement them over the UI port's forms.
//
// Threads: every operation may be called from any thread; each implementation carries its work to
// the UI thread (posted, unless it says it waits). Queries answer from state the controller keeps
// (never a wait for the UI thread).
#pragma once

#include <memory>
#include <string>

#include "app/ui/port/forms.h"
#include "app/ui/tray_menu_controller.h"

namespace quarn::ui {

class LoginViewController {
 public:
  virtual ~LoginViewController() = default;
  // Shows (true) or hides the sign-in pane.
  virtual void enable(bool enabled) = 0;
  virtual void navigate_to_login_url() = 0;
  // The local page shown during the synchronous update check.
  virtual void navigate_to_updating_resource() = 0;
  // Whether the pane's own view is shown.
  virtual bool is_view_visible() = 0;
};

class MainViewController : public ITrayMenuHost {
 public:
  // The part of the main form shown (the tabs, the welcome or the folder-choice panel) or none.
  virtual void enable(bool enabled) = 0;
  // Shows the tabs (true) or hides them in favour of the welcome or folder-choice panel.
  virtual void show_or_hide_all_elements(bool show) = 0;
  // Re-reads what the Status tab shows.
  virtual void refresh() = 0;
  // Closes the main form for good; waits until the UI thread has closed it.
  virtual void close_window() = 0;
  // Shows and focuses the window when the user is signed in.
  virtual void activate_and_show() = 0;
  virtual void switch_to_status_tab() = 0;
  virtual void switch_to_help_tab() = 0;
  // The end-of-life banner of the Status tab (an EOLNotificationType).
  virtual void set_sync_eol_message_in_status_pane(int notification_type) = 0;
  // Shows the icon image of that frame name.
  virtual void set_tray_icon(const std::string& frame) = 0;
  // Shows or hides the main form (Visible, ShowInTaskbar, Opacity).
  virtual void set_window_visibility(bool visible) = 0;
  // Whether the main form is shown (as last set).
  virtual bool is_window_visible() = 0;
  // The owner of modal dialogs, or none once the form is gone. UI thread.
  virtual Form* get_main_view() = 0;
};

class WelcomeViewController {
 public:
  virtual ~WelcomeViewController() = default;
  virtual void enable(bool enabled) = 0;
  // Whether the window may close while the welcome pane is shown.
  virtual bool window_should_close() = 0;
};

class FolderSettingsViewController {
 public:
  virtual ~FolderSettingsViewController() = default;
  virtual void enable(bool enabled) = 0;
  virtual void set_user_info_text_fields(const std::string& display_user_name, const std::string& login_name) = 0;
};

class ProblemFilesWindowController {
 public:
  virtual ~ProblemFilesWindowController() = default;
  virtual void show_window() = 0;
  // Closes the window for good; waits until the UI thread has closed it.
  virtual void close_window() = 0;
};

class EolDialogWindowController {
 public:
  virtual ~EolDialogWindowController() = default;
  virtual bool is_visible() = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // The dialog's texts for one level (an EOLNotificationType other than NONE).
  virtual void update_contents_for_notification_type(int notification_type) = 0;
};

}  // namespace quarn::ui
