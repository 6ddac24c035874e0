/*
 * Shows desktop alerts as balloons on the main form's tray icon and records a metric when one is
 * clicked. The form is held by plain pointer and not owned, so each use first checks that it is
 * neither forgotten nor closed; forget_form() has to be called before the form is destroyed.
 */
#include "app/ui/tray_balloon_alert_host.h"

#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "log/log.h"
#include "util/app_metric_sink.h"

namespace quarn::ui {

TrayBalloonAlertHost::TrayBalloonAlertHost(MainForm& form) : form_(&form) {
  // The handler captures nothing, so it does not depend on this host's lifetime.
  form.tray_icon().on_balloon_tip_clicked(ui_entry("TrayBalloonAlertHost.on_balloon_tip_clicked", [] {
    QLOG_INFO("User action: desktop alert balloon clicked");
    record_app_metric({.metric_type = "WINDOWS_BALLOONTIP_CLICKED", .module = "windows_main_view_controller"});
  }));
}

void TrayBalloonAlertHost::show_desktop_alert(const DesktopAlert& desktop_alert, TrayIcon::ToolTipIcon icon_type) {
  if (form_ == nullptr || form_->is_closed()) {
    QLOG_INFO("Desktop alert not shown, the window is already gone: {} {}", desktop_alert.title(),
              desktop_alert.description());
    return;
  }
  const auto timeout = static_cast<int>(Configuration::get_shared_instance().get_int("ui.desktop_alert.default_timeout"));
  form_->tray_icon().show_balloon_tip(timeout, desktop_alert.title(), desktop_alert.description(), icon_type);
}

Form* TrayBalloonAlertHost::get_windows_form() { return form_ != nullptr && !form_->is_closed() ? form_ : nullptr; }

void TrayBalloonAlertHost::forget_form() { form_ = nullptr; }

}  // namespace quarn::ui
