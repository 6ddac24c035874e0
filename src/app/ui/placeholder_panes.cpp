#include "app/ui/placeholder_panes.h"

#include <fmt/format.h>

#include "app/ui/eol_notice.h"
#include "app/ui/time_remaining.h"
#include "app/ui/ui_entry.h"
#include "log/log.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

using Status = SyncAppStatusValue;

namespace {

// Posts `call`, which runs only while its controller (the owner of `alive`) still exists: a call
// still queued when the controller and its form have gone does nothing.
void post_while_alive(Dispatcher& dispatcher, const std::shared_ptr<char>& alive, std::function<void()> call,
                      std::string what) {
  dispatcher.post(
      [weak = std::weak_ptr<char>(alive), call = std::move(call)] {
        if (!weak.expired()) call();
      },
      std::move(what));
}

}  // namespace

PlaceholderMainViewController::PlaceholderMainViewController(MainForm& form, Dispatcher& dispatcher,
                                                             PlaceholderMainViewCallbacks callbacks)
    : form_(form), dispatcher_(dispatcher), callbacks_(std::move(callbacks)) {
  const auto click = [this](TrayIcon::MouseButton button) {
    if (button != TrayIcon::MouseButton::Left) return;
    if (callbacks_.is_logged_in && callbacks_.is_logged_in() && callbacks_.open_folder) callbacks_.open_folder();
  };
  form_.tray_icon().on_mouse_click(ui_entry("MainView.tray_icon_clicked", click));
  form_.tray_icon().on_mouse_double_click(ui_entry("MainView.tray_icon_double_clicked", click));
  form_.on_form_closing(ui_entry("MainView.form_closing", [this](FormClosingEvent& event) {
    if (closed_.load() || event.close_reason == CloseReason::WINDOWS_SHUTDOWN) return;
    // The window is only hidden: the program goes on in the notification area.
    event.cancel = true;
    if (!callbacks_.window_should_close || callbacks_.window_should_close()) set_window_visibility(false);
  }));
  form_.status_pane().current_status_label().set_text(status_text(Status::SETUP));
}

std::string PlaceholderMainViewController::status_text(std::string_view status) {
  if (status == Status::COMPLETE) return L("Files Synced");
  if (status == Status::SCANNING) return L("Scanning Files");
  if (status == Status::IN_PROGRESS) return L("Syncing");
  if (status == Status::PAUSED) return L("Paused");
  if (status == Status::OFFLINE) return L("Not Connected");
  if (status == Status::LOGGED_OUT) return L("Logged Out");
  if (status == Status::ERROR) return L("Error");
  return L("Setting Up");
}

void PlaceholderMainViewController::enable(bool enabled) {
  post_while_alive(dispatcher_, alive_, [this, enabled] { form_.set_enabled(enabled); }, "MainView.enable");
}

void PlaceholderMainViewController::show_or_hide_all_elements(bool show) {
  post_while_alive(dispatcher_, alive_, 
      [this, show] {
        form_.top_toolstrip().set_visible(show);
        form_.status_pane().set_visible(show);
        form_.settings_pane().set_visible(false);
        form_.help_pane().set_visible(false);
      },
      "MainView.show_or_hide_all_elements");
}

void PlaceholderMainViewController::refresh() {
  const std::string text = status_text(callbacks_.current_status ? callbacks_.current_status() : Status::SETUP);
  post_while_alive(dispatcher_, alive_, [this, text] { form_.status_pane().current_status_label().set_text(text); }, "MainView.refresh");
}

void PlaceholderMainViewController::close_window() {
  closed_ = true;
  visible_ = false;
  dispatcher_.invoke([this] { form_.close(CloseReason::USER_CLOSING); }, "MainView.close_window");
}

void PlaceholderMainViewController::activate_and_show() {
  if (!callbacks_.is_logged_in || !callbacks_.is_logged_in()) return;
  set_window_visibility(true);
  post_while_alive(dispatcher_, alive_, [this] {
    form_.activate();
    form_.focus();
  }, "MainView.activate_and_show");
}

void PlaceholderMainViewController::switch_to_status_tab() {
  post_while_alive(dispatcher_, alive_, 
      [this] {
        form_.status_button().set_is_active(true);
        form_.help_button().set_is_active(false);
        form_.status_pane().set_visible(true);
        form_.help_pane().set_visible(false);
      },
      "MainView.switch_to_status_tab");
}

void PlaceholderMainViewController::switch_to_help_tab() {
  post_while_alive(dispatcher_, alive_, 
      [this] {
        form_.status_button().set_is_active(false);
        form_.help_button().set_is_active(true);
        form_.status_pane().set_visible(false);
        form_.help_pane().set_visible(true);
      },
      "MainView.switch_to_help_tab");
}

void PlaceholderMainViewController::set_sync_eol_message_in_status_pane(int notification_type) {
  post_while_alive(dispatcher_, alive_, 
      [this, notification_type] {
        const bool shown = notification_type != EOLNotificationType::NONE;
        form_.status_pane().sync_eol_message_table_layout_panel().set_visible(shown);
        if (shown) form_.status_pane().sync_eol_message_link_label().set_text(std::string(eol_dialog_texts(notification_type).title));
      },
      "MainView.set_sync_eol_message_in_status_pane");
}

void PlaceholderMainViewController::set_tray_icon(const std::string& frame) {
  post_while_alive(dispatcher_, alive_, 
      [this, frame] {
        if (is_host_available()) form_.set_tray_icon_state(frame);
      },
      "MainView.set_tray_icon");
}

void PlaceholderMainViewController::set_window_visibility(bool visible) {
  visible_ = visible;
  post_while_alive(dispatcher_, alive_, 
      [this, visible] {
        if (form_.is_closed()) return;
        form_.set_visible(visible);
        form_.set_show_in_taskbar(visible);
        form_.set_opacity(visible ? 100 : 0);
      },
      "MainView.set_window_visibility");
}

Form* PlaceholderMainViewController::get_main_view() { return closed_.load() ? nullptr : &form_; }

void PlaceholderLoginViewController::enable(bool enabled) {
  if (enabled) QLOG_INFO("The sign-in is offered through the system browser; the window shows no sign-in pane");
}

void PlaceholderLoginViewController::navigate_to_login_url() { QLOG_DEBUG("The sign-in page is not shown here"); }

void PlaceholderLoginViewController::navigate_to_updating_resource() {
  QLOG_DEBUG("The updating page is not shown here");
}

PlaceholderWelcomeViewController::PlaceholderWelcomeViewController(MainForm& form, Dispatcher& dispatcher,
                                                                   std::function<void()> start_syncing,
                                                                   std::function<void()> customize)
    : form_(form), dispatcher_(dispatcher) {
  form_.welcome_view_user_control().start_syncing_button().on_click(
      ui_entry("WelcomeView.start_syncing", std::move(start_syncing)));
  form_.welcome_view_user_control().customize_folder_settings_button().on_click(
      ui_entry("WelcomeView.customize", std::move(customize)));
  form_.welcome_view_user_control().set_visible(false);
}

void PlaceholderWelcomeViewController::enable(bool enabled) {
  post_while_alive(dispatcher_, alive_, [this, enabled] { form_.welcome_view_user_control().set_visible(enabled); }, "WelcomeView.enable");
}

PlaceholderFolderSettingsViewController::PlaceholderFolderSettingsViewController(MainForm& form,
                                                                                 Dispatcher& dispatcher,
                                                                                 std::function<void()> close)
    : form_(form), dispatcher_(dispatcher) {
  form_.folder_settings_panel().back_button().on_click(ui_entry("FolderSettings.back", close));
  form_.folder_settings_panel().continue_button().on_click(ui_entry("FolderSettings.continue", close));
  form_.folder_settings_panel().set_visible(false);
}

void PlaceholderFolderSettingsViewController::enable(bool enabled) {
  post_while_alive(dispatcher_, alive_, [this, enabled] { form_.folder_settings_panel().set_visible(enabled); }, "FolderSettings.enable");
}

void PlaceholderFolderSettingsViewController::set_user_info_text_fields(const std::string& display_user_name,
                                                                        const std::string& login_name) {
  post_while_alive(dispatcher_, alive_, 
      [this, display_user_name, login_name] {
        form_.folder_settings_panel().username_label().set_text(display_user_name);
        form_.folder_settings_panel().user_email_label().set_text(login_name);
      },
      "FolderSettings.set_user_info_text_fields");
}

void PlaceholderProblemFilesWindowController::show_window() {
  post_while_alive(dispatcher_, alive_, 
      [this] {
        if (form_.is_closed()) return;
        form_.set_visible(true);
        form_.activate();
      },
      "ProblemFiles.show_window");
}

void PlaceholderProblemFilesWindowController::close_window() {
  dispatcher_.invoke([this] { form_.close(CloseReason::USER_CLOSING); }, "ProblemFiles.close_window");
}

PlaceholderEolDialogWindowController::PlaceholderEolDialogWindowController(EolDialogForm& form,
                                                                           Dispatcher& dispatcher)
    : form_(form), dispatcher_(dispatcher) {
  form_.close_button().on_click(ui_entry("EolDialog.close", [this] { hide_window(); }));
}

void PlaceholderEolDialogWindowController::show_window() {
  visible_ = true;
  post_while_alive(dispatcher_, alive_, [this] { form_.set_visible(true); }, "EolDialog.show_window");
}

void PlaceholderEolDialogWindowController::hide_window() {
  visible_ = false;
  post_while_alive(dispatcher_, alive_, [this] { form_.set_visible(false); }, "EolDialog.hide_window");
}

void PlaceholderEolDialogWindowController::update_contents_for_notification_type(int notification_type) {
  const EolDialogTexts& texts = eol_dialog_texts(notification_type);
  post_while_alive(dispatcher_, alive_, 
      [this, &texts] {
        form_.title_label().set_text(std::string(texts.title));
        form_.link_label().set_text(std::string(texts.link_line));
        form_.format_body_text(std::string(texts.body_introduction), std::string(texts.body));
        form_.action_button().set_text(std::string(texts.action_button));
        form_.close_button().set_text(std::string(texts.close_button));
        form_.resize_form_to_fit_contents();
      },
      "EolDialog.update_contents");
}

}  // namespace quarn::ui
