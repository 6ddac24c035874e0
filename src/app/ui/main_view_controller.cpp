/*
 * Drives the main window: its three tabs, the toolbar marks, the tray icon and the hiding or
 * closing of the form. Status flows one way, as refresh gathers inputs from callbacks,
 * compute_status_texts turns them into texts, and set_sync_status_message hands these to the
 * status tab and the tray tooltip. Form changes go through post, which drops a call once the
 * controller is gone, while flags such as active_tab_, visible_ and closed_ change at once on the
 * caller's thread. After closed_ is set, tab switches and requests to show the window are ignored.
 */
#include "app/ui/main_view_controller.h"

#include <fmt/format.h>

#include <chrono>

#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "sync/gen3_migration/gen3_migration.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

using Status = SyncAppStatusValue;

// Works only on its inputs plus localization and the configured app name; saving the sync time is
// left to the caller through store_last_synced_time. With IN_PROGRESS, 3 files give "Syncing" and
// "3 files remaining", while 0 files leave both lines empty and formatted_time_remaining uncalled.
StatusTextResult compute_status_texts(const StatusTextInputs& inputs) {
  StatusTextResult result;
  StatusTexts& texts = result.texts;
  const std::string_view status = inputs.status;
  if (status == Status::COMPLETE) {
    texts.message = L("Synced");
    result.store_last_synced_time = inputs.now;
    texts.line_one = fmt::format(fmt::runtime(L("Last synced: {}")), inputs.now);
    // Replaces only the visible line; the sync time set above is still returned for storing.
    if (inputs.migrating_ui) texts.line_one = L("This may take a few minutes...");
  } else if (status == Status::SCANNING) {
    texts.message = L("Scanning");
  } else if (status == Status::IN_PROGRESS) {
    texts.message = L("Syncing");
    const std::int64_t files = inputs.files_in_process;
    if (files == 1) texts.line_one = L("1 file remaining");
    if (files > 1) texts.line_one = fmt::format(fmt::runtime(L("{} files remaining")), files);
    if (files > 0 && inputs.formatted_time_remaining) texts.line_two = inputs.formatted_time_remaining();
  } else if (status == Status::OFFLINE) {
    texts.message = L("Not Connected");
    if (inputs.last_synced_time && !inputs.last_synced_time->empty()) {
      texts.line_one = fmt::format(fmt::runtime(L("Last synced: {}")), *inputs.last_synced_time);
    }
  } else {
    // Every remaining status, PAUSED and SETUP among them, shows the application's name as its
    // message.
    texts.message = L(Configuration::get_shared_instance().get_string("client.app_name"));
    if (status == Status::PAUSED) texts.line_one = L("Sync is paused");
  }
  // Comes after the status chain so that it overrides the message picked there, even "Not
  // Connected"; SCANNING keeps its own, and the detail lines stay as they were.
  if (inputs.migrating_ui && status != Status::SCANNING) texts.message = L("Migrating");
  return result;
}

WindowsMainViewController::WindowsMainViewController(MainForm& form, Dispatcher& dispatcher,
                                                     MainViewCallbacks callbacks)
    : form_(form), dispatcher_(dispatcher), callbacks_(std::move(callbacks)) {
  // Defaults are filled in before the three tabs receive these callbacks; refresh also calls the
  // preference functions without testing them.
  callbacks_.tabs = with_defaults(std::move(callbacks_.tabs));
  // refresh calls this function and now_text unchecked, and an empty std::function would throw, so
  // both get a default here.
  if (!callbacks_.should_show_migrating_ui) {
    callbacks_.should_show_migrating_ui = [] { return Gen3Migration::shared()->should_show_migrating_ui(); };
  }
  if (!callbacks_.now_text) callbacks_.now_text = [] { return format_datetime(std::chrono::system_clock::now()); };
  status_tab_ = std::make_unique<WindowsStatusTabViewController>(form_.status_pane(), dispatcher_, callbacks_.tabs);
  settings_tab_ = std::make_unique<WindowsSettingsTabViewController>(form_.settings_pane(), dispatcher_,
                                                                     callbacks_.tabs, [this] { refresh(); });
  help_tab_ = std::make_unique<WindowsHelpTabViewController>(form_.help_pane(), dispatcher_, callbacks_.tabs);

  form_.status_button().set_text(L("Status"));
  form_.settings_button().set_text(L("Settings"));
  form_.help_button().set_text(L("Help"));
  const std::pair<ToolStripButton*, int> buttons[] = {{&form_.status_button(), MainViewTabItems::Status},
                                                      {&form_.settings_button(), MainViewTabItems::Settings},
                                                      {&form_.help_button(), MainViewTabItems::Help}};
  for (const auto& [button, tab_item] : buttons) {
    button->on_click(ui_entry("MainView.tab_button_clicked", [this, tab_item] { tab_button_clicked(tab_item); }));
  }
  // The event is taken by reference because close_requested answers by setting its cancel flag.
  form_.on_form_closing(ui_entry("MainView.form_closing", [this](FormClosingEvent& event) { close_requested(event); }));
  // Shared by single and double clicks. Without an is_logged_in callback the user counts as signed
  // out, and the click does nothing.
  const auto tray_click = [this](TrayIcon::MouseButton button) {
    if (button != TrayIcon::MouseButton::Left) return;
    if (callbacks_.is_logged_in && callbacks_.is_logged_in() && callbacks_.tabs.handle_open_folder) {
      callbacks_.tabs.handle_open_folder();
    }
  };
  form_.tray_icon().on_mouse_click(ui_entry("MainView.tray_icon_clicked", tray_click));
  form_.tray_icon().on_mouse_double_click(ui_entry("MainView.tray_icon_double_clicked", tray_click));
  // Nothing of the main pane shows until the UI manager's first pane switch asks for it.
  for (int tab_item : {MainViewTabItems::Status, MainViewTabItems::Settings, MainViewTabItems::Help}) {
    tab(tab_item).enable(false);
  }
  switch_tab(MainViewTabItems::Status);
}

WindowsMainViewController::~WindowsMainViewController() = default;

// The weak pointer is tested when the call runs, not when it is queued, so calls still waiting at
// destruction are skipped. The test does not keep the object alive during the call, so destruction
// must not overlap a running one.
void WindowsMainViewController::post(std::function<void()> call, std::string what) {
  dispatcher_.post(
      [weak = std::weak_ptr<char>(alive_), call = std::move(call)] {
        if (!weak.expired()) call();
      },
      std::move(what));
}

// Any value other than Settings or Help yields the status tab, so callers check the number first.
WindowsTabViewController& WindowsMainViewController::tab(int tab_item) {
  if (tab_item == MainViewTabItems::Settings) return *settings_tab_;
  if (tab_item == MainViewTabItems::Help) return *help_tab_;
  return *status_tab_;
}

void WindowsMainViewController::tab_button_clicked(int selected_tab) {
  if (!enum_contains<MainViewTabItems>(selected_tab)) throw ValueError(fmt::format("Unknown tab {}", selected_tab));
  QLOG_INFO("User action: tab changed to \"{}\" tab", enum_name<MainViewTabItems>(selected_tab).value_or(""));
  if (active_tab_.load() != selected_tab) switch_tab(selected_tab);
}

// An unknown tab throws before any state changes.
void WindowsMainViewController::switch_tab(int destination_tab) {
  if (!enum_contains<MainViewTabItems>(destination_tab)) {
    throw ValueError(fmt::format("Unknown tab {}", destination_tab));
  }
  if (closed_.load()) return;
  // Recorded even while the tabs are hidden, so that show_or_hide_all_elements later enables the
  // tab chosen in the meantime.
  active_tab_ = destination_tab;
  post(
      [this, destination_tab] {
        form_.status_button().set_is_active(destination_tab == MainViewTabItems::Status);
        form_.settings_button().set_is_active(destination_tab == MainViewTabItems::Settings);
        form_.help_button().set_is_active(destination_tab == MainViewTabItems::Help);
        const MainForm::NotchLocations notches = form_.notch_locations();
        const int x = destination_tab == MainViewTabItems::Status     ? notches.status_tab
                      : destination_tab == MainViewTabItems::Settings ? notches.settings_tab
                                                                      : notches.help_tab;
        // Only x follows the chosen tab; the nib keeps its height.
        form_.toolbar_nib().set_location({x, form_.toolbar_nib().location().y});
      },
      "MainView.mark_tool_strip_button");
  // The tabs show only while the main pane does (not over the welcome or folder-choice panes).
  if (!elements_shown_.load()) return;
  // The other tabs are disabled before the destination is enabled, so two are not asked to show in
  // the same place.
  for (int tab_item : {MainViewTabItems::Status, MainViewTabItems::Settings, MainViewTabItems::Help}) {
    if (tab_item != destination_tab) tab(tab_item).enable(false);
  }
  tab(destination_tab).enable(true);
}

void WindowsMainViewController::enable(bool enabled) {
  post([this, enabled] { form_.set_enabled(enabled); }, "MainView.enable");
}

// With Help active, true disables Status and Settings and then enables Help; false disables all
// three but keeps Help as the active tab for the next show.
void WindowsMainViewController::show_or_hide_all_elements(bool show) {
  elements_shown_ = show;
  // Of the three tabs only the active one shows: the panes share one place of the window.
  const int active = active_tab_.load();
  for (int tab_item : {MainViewTabItems::Status, MainViewTabItems::Settings, MainViewTabItems::Help}) {
    if (tab_item != active || !show) tab(tab_item).enable(false);
  }
  if (show) tab(active).enable(true);
  post(
      [this, show] {
        // Tested inside the posted call because the form may close between queuing and running.
        if (form_.is_closed()) return;
        form_.top_toolstrip().set_visible(show);
        form_.toolbar_nib().set_visible(show);
        form_.shadow_line_bottom().set_visible(show);
      },
      "MainView.show_or_hide_all_elements");
}

// The status is read once and used throughout, so the texts and the stored time agree even if it
// changes meanwhile.
void WindowsMainViewController::refresh() {
  StatusTextInputs inputs;
  inputs.status = callbacks_.current_status ? callbacks_.current_status() : Status::SETUP;
  inputs.files_in_process = callbacks_.number_of_files_in_process ? callbacks_.number_of_files_in_process() : 0;
  inputs.formatted_time_remaining = callbacks_.formatted_time_remaining;
  inputs.migrating_ui = callbacks_.should_show_migrating_ui();
  if (inputs.status == Status::OFFLINE) {
    // An empty preference means no sync is recorded, and last_synced_time stays unset.
    std::string stored = callbacks_.tabs.read_preference(PreferenceKey::LAST_SYNCED_TIME);
    if (!stored.empty()) inputs.last_synced_time = std::move(stored);
  }
  if (inputs.status == Status::COMPLETE) inputs.now = callbacks_.now_text();
  const StatusTextResult result = compute_status_texts(inputs);
  // Written on every refresh in COMPLETE, so the preference holds the time of the latest such
  // refresh. It is saved as display text and shown unchanged when offline.
  if (result.store_last_synced_time) {
    callbacks_.tabs.write_preference(PreferenceKey::LAST_SYNCED_TIME, *result.store_last_synced_time);
  }
  set_sync_status_message(result.texts.message, result.texts.line_one, result.texts.line_two);
  status_tab_->set_problem_files_count(callbacks_.number_of_problem_files ? callbacks_.number_of_problem_files() : 0);
}

void WindowsMainViewController::set_sync_status_message(const std::string& message, const std::string& line_one,
                                                        const std::string& line_two) {
  status_tab_->set_current_state_text(message);
  status_tab_->set_current_status_description_line_one(line_one);
  status_tab_->set_current_status_description_line_two(line_two);
  // The icon's tooltip: the application, then what it does (the message when it says more than the
  // application's name) and the first line.
  const std::string app_name = Configuration::get_shared_instance().get_string("client.app_name");
  std::string tool_tip = app_name;
  // For an application named "App", "Syncing" and "3 files remaining" give "App - Syncing - 3
  // files remaining". A paused sync, whose message is the name itself, gives "App - Sync is
  // paused". Line two is left out.
  for (const std::string* part : {&message, &line_one}) {
    if (!part->empty() && *part != app_name) tool_tip += " - " + *part;
  }
  post(
      [this, tool_tip] {
        if (is_host_available() && form_.tray_icon().tool_tip() != tool_tip) form_.tray_icon().set_tool_tip(tool_tip);
      },
      "MainView.set_tray_tool_tip");
}

// A system shutdown is let through and marks the controller closed; any other close is cancelled
// and at most hides the window.
void WindowsMainViewController::close_requested(FormClosingEvent& event) {
  if (event.close_reason == CloseReason::WINDOWS_SHUTDOWN) {
    QLOG_INFO("Closing main view due to system shut down");
    closed_ = true;
    visible_ = false;
    return;
  }
  // Set before the callback is asked, so a refusal also keeps the form open. A missing callback
  // counts as consent to hide.
  event.cancel = true;
  if (callbacks_.window_should_close && !callbacks_.window_should_close()) return;
  // The close box only hides the window: the program goes on in the notification area.
  set_window_visibility(false);
}

void WindowsMainViewController::close_window() {
  // The exchange lets one caller through; later calls, and calls after a system shutdown, return
  // here.
  if (closed_.exchange(true)) return;
  visible_ = false;
  dispatcher_.invoke(
      [this] {
        // The closing handler must be removed first: close_requested would otherwise cancel this
        // USER_CLOSING close and merely hide the form.
        form_.on_form_closing({});
        QLOG_INFO("Closing main view");
        form_.close(CloseReason::USER_CLOSING);
      },
      "MainView.close_window");
}

// Does nothing when the user is signed out or no is_logged_in callback was given.
void WindowsMainViewController::activate_and_show() {
  if (!callbacks_.is_logged_in || !callbacks_.is_logged_in()) return;
  // Queued ahead of the activation below, so that the form is made visible before it is asked to
  // take the focus.
  set_window_visibility(true);
  post(
      [this] {
        if (form_.is_closed()) return;
        form_.set_window_state(FormWindowState::NORMAL);
        form_.activate();
        form_.focus();
      },
      "MainView.activate_and_show");
}

void WindowsMainViewController::set_sync_eol_message_in_status_pane(int notification_type) {
  post([this, notification_type] { status_tab_->set_sync_eol_message_in_status_pane(notification_type); },
       "MainView.set_sync_eol_message_in_status_pane");
}

void WindowsMainViewController::set_tray_icon(const std::string& frame) {
  post(
      [this, frame] {
        if (is_host_available()) form_.set_tray_icon_state(frame);
      },
      "MainView.set_tray_icon");
}

// Showing is refused after closing, but hiding is still accepted. visible_ changes immediately,
// ahead of the form itself, which follows when the posted call runs.
void WindowsMainViewController::set_window_visibility(bool visible) {
  if (closed_.load() && visible) return;
  visible_ = visible;
  post(
      [this, visible] {
        if (form_.is_closed()) return;
        form_.set_visible(visible);
        form_.set_show_in_taskbar(visible);
        form_.set_opacity(visible ? 100 : 0);
      },
      "MainView.set_window_visibility");
}

// Returns null from the moment closed_ is set, which in close_window is before the form actually
// closes. The caller does not own the form.
Form* WindowsMainViewController::get_main_view() { return closed_.load() ? nullptr : &form_; }

}  // namespace quarn::ui
