// The alert center: the process-wide presenter of desktop alerts. A modal alert becomes a blocking
// message dialog (ModalAlert, INFORMATIONAL), after which the alert's action is carried out; any
// other alert becomes a balloon of the notification-area icon, shown by the alert delegate (the
// main window's controller, or TrayBalloonAlertHost).
//
//   DesktopAlertCenter::init_shared_instance(delegate);   // the UI manager, once, before the builder
//   DesktopAlertCenter::get_shared_instance().notify(alert);
//
// `notify` hands the alert to the UI thread's event loop and returns at once, also on the UI thread
// (so that no dialog opens inside a notification delivery or a caller's callback). Alerts handed
// over while there is no UI, or while it shuts down, are dropped; the log has them.
//
// Threads: `notify` from any thread; the delegate is called on the UI thread only.
#pragma once

#include <memory>
#include <string_view>

#include "app/ui/desktop_alert.h"
#include "app/ui/port/forms.h"
#include "desktop_utils/singleton.h"

namespace quarn::ui {

// What the alert center needs of the main window (implemented by its controller).
class IWindowsDesktopAlertDelegate {
 public:
  virtual ~IWindowsDesktopAlertDelegate() = default;
  // Shows the alert's title and description as a balloon of the notification-area icon, or logs
  // that the window is gone. Called on the UI thread.
  virtual void show_desktop_alert(const DesktopAlert& desktop_alert, TrayIcon::ToolTipIcon icon_type) = 0;
  // The owner of modal dialogs; none once the window is gone. Called on the UI thread.
  virtual Form* get_windows_form() = 0;
};

// Carries out an alert's action: NONE does nothing; SHUTDOWN posts RequestSyncShutdownNotification().
class DesktopAlertActionPerformer {
 public:
  void perform(std::string_view action) const;
};

class DesktopAlertCenter final : public Singleton<DesktopAlertCenter> {
 public:
  explicit DesktopAlertCenter(std::shared_ptr<IWindowsDesktopAlertDelegate> delegate);

  void notify(DesktopAlertPtr desktop_alert);

 private:
  // On the UI thread: the dialog and then the action, or the balloon.
  static void show(IWindowsDesktopAlertDelegate& delegate, const DesktopAlert& desktop_alert);
  static void show_modal_alert(const DesktopAlert& desktop_alert);
  static void show_unobtrusive_alert(IWindowsDesktopAlertDelegate& delegate, const DesktopAlert& desktop_alert);

  std::shared_ptr<IWindowsDesktopAlertDelegate> delegate_;
};

}  // namespace quarn::ui
