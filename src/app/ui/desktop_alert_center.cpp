/*
 * Moves alerts from the calling thread to the UI thread and presents them there. `notify` queues a
 * call to the static `show`, which picks dialog or balloon by the alert type; for a dialog, the
 * action performer runs afterwards.
 */
#include "app/ui/desktop_alert_center.h"

#include "app/sync_app_notification.h"
#include "app/ui/current_ui_toolkit.h"
#include "app/ui/modal_alert.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/notification_center.h"

namespace quarn::ui {

void DesktopAlertActionPerformer::perform(std::string_view action) const {
  // Shutdown is requested by a notification, so this code needs no reference to the application.
  if (action == DesktopAlertAction::SHUTDOWN) {
    NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification());
    return;
  }
  quarn_assert(action == DesktopAlertAction::NONE, "{} is not a DesktopAlertAction", action);
}

DesktopAlertCenter::DesktopAlertCenter(std::shared_ptr<IWindowsDesktopAlertDelegate> delegate)
    : delegate_(std::move(delegate)) {
  quarn_assert(delegate_ != nullptr, "The desktop alert center needs a delegate");
}

// The alert must not be null: both the log line and the queued call dereference it.
void DesktopAlertCenter::notify(DesktopAlertPtr desktop_alert) {
  UiToolkit* toolkit = current_ui_toolkit();
  if (toolkit == nullptr || toolkit->dispatcher().is_closed()) {
    QLOG_INFO("Desktop alert {} not shown: there is no user interface", sanitized_text(desktop_alert->to_string()));
    return;
  }
  // The queued call holds what it uses: the center may be gone (a test's reset) before it runs.
  toolkit->dispatcher().queue([delegate = delegate_, desktop_alert] { show(*delegate, *desktop_alert); },
                              "DesktopAlertCenter.notify");
}

// Static, so that the queued call depends on the captured delegate and alert, not on a center.
void DesktopAlertCenter::show(IWindowsDesktopAlertDelegate& delegate, const DesktopAlert& desktop_alert) {
  QLOG_INFO("Notifying desktop alert {}", sanitized_text(desktop_alert.to_string()));
  // Only MODAL is singled out; TEMPORARY and STICKY both take the balloon branch.
  if (desktop_alert.alert_type() == DesktopAlertType::MODAL) {
    show_modal_alert(desktop_alert);
  } else {
    show_unobtrusive_alert(delegate, desktop_alert);
  }
}

void DesktopAlertCenter::show_modal_alert(const DesktopAlert& desktop_alert) {
  // The box takes the description first and the title second. It blocks, so a SHUTDOWN action
  // waits for the user's answer.
  ModalAlert::show_alert_box(desktop_alert.description(), desktop_alert.title(), AlertBoxType::INFORMATIONAL);
  DesktopAlertActionPerformer().perform(desktop_alert.action());
}

void DesktopAlertCenter::show_unobtrusive_alert(IWindowsDesktopAlertDelegate& delegate,
                                                const DesktopAlert& desktop_alert) {
  delegate.show_desktop_alert(desktop_alert, TrayIcon::ToolTipIcon::Info);
}

}  // namespace quarn::ui
