// The balloon side of the main window's controller: shows non-modal desktop alerts as balloon tips
// of the notification-area icon (QSystemTrayIcon::showMessage in the Qt implementation) for setting
// `ui.desktop_alert.default_timeout` milliseconds, owns modal dialogs through the main form, and
// records the application metric "WINDOWS_BALLOONTIP_CLICKED" (module
// "windows_main_view_controller") when the user clicks a balloon (messageClicked).
//
// Built on the UI thread with the main form; `forget_form()` when the form goes away. A balloon
// asked for after the form was closed or forgotten is not shown and is logged.
//
// Threads: the UI thread only (the alert center calls it there).
#pragma once

#include "app/ui/desktop_alert_center.h"
#include "app/ui/port/forms.h"

namespace quarn::ui {

class TrayBalloonAlertHost final : public IWindowsDesktopAlertDelegate {
 public:
  // Installs the balloon-click handler on the form's tray icon.
  explicit TrayBalloonAlertHost(MainForm& form);
  TrayBalloonAlertHost(const TrayBalloonAlertHost&) = delete;
  TrayBalloonAlertHost& operator=(const TrayBalloonAlertHost&) = delete;

  void show_desktop_alert(const DesktopAlert& desktop_alert, TrayIcon::ToolTipIcon icon_type) override;
  Form* get_windows_form() override;
  void forget_form();

 private:
  MainForm* form_;  // none once forgotten
};

}  // namespace quarn::ui
