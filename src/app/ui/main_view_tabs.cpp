/*
 * Drives the three panes of the main window: wires their buttons to the callbacks, keeps labels in
 * step with the sync status and the preferences, and shows the end-of-life banner. Work that may
 * start on other threads goes through a posted call that is dropped once the tab is gone. The
 * Status and Settings tabs subscribe to notifications last in their constructors, when the pane is
 * already set up, and unsubscribe in their destructors. Each constructor passes its callbacks
 * through `with_defaults`, so the address, preference and version callbacks are called unchecked,
 * while the `handle_` ones are tested first.
 */
#include "app/ui/main_view_tabs.h"

#include <fmt/format.h>

#include "app/ui/eol_notice.h"
#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "log/decorators.h"
#include "log/log.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"
#include "util/version_utils.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

using log::decorators::user_action;

std::string version_line(const MainViewTabCallbacks& callbacks) {
  // The format string comes from the translation at run time, so it needs `fmt::runtime`; a
  // translation has to keep the {} placeholder.
  return fmt::format(fmt::runtime(L("Version {}")), callbacks.version_text());
}

// The pause toggle is on while sync runs; its text names what a click does.
void show_paused_state(ToggleButton& toggle, bool paused) {
  // State and text change together: paused gives off with "Resume Syncing", running gives on with
  // "Pause Syncing".
  toggle.set_is_toggled_on(!paused);
  toggle.set_text(paused ? L("Resume Syncing") : L("Pause Syncing"));
}

}  // namespace

// Fills in the callbacks that have a program-wide default and leaves the `handle_` members empty,
// so callers still have to test those before a call.
MainViewTabCallbacks with_defaults(MainViewTabCallbacks callbacks) {
  if (!callbacks.open_url) callbacks.open_url = [](const std::string& url) { open_url_in_browser(url); };
  if (!callbacks.read_preference) {
    // A preference that is not set reads as an empty string, which `refresh_ui` takes to mean
    // there is nothing to show.
    callbacks.read_preference = [](PreferenceKey key) { return get_preference(key).text().value_or(""); };
  }
  if (!callbacks.write_preference) {
    callbacks.write_preference = [](PreferenceKey key, const std::string& value) { set_preference(key, value); };
  }
  if (!callbacks.version_text) callbacks.version_text = [] { return fmt::format("{}", current_version()); };
  return callbacks;
}

// The call is wrapped with a weak reference to `alive_`, so queued work does not keep the tab
// alive. Since the tab is destroyed on the UI thread, where the wrapped call also runs, the tab
// cannot go away between the check and the call.
void WindowsTabViewController::post(std::function<void()> call, std::string what) {
  dispatcher_.post(
      [weak = std::weak_ptr<char>(alive_), call = std::move(call)] {
        if (!weak.expired()) call();
      },
      std::move(what));
}

void WindowsTabViewController::enable(bool enabled) {
  post(
      [this, enabled] {
        view_.set_enabled(enabled);
        // `awake` is virtual and runs before the pane becomes visible; the Settings tab uses it to
        // read the preferences again each time it is enabled.
        if (enabled) awake();
        view_.set_visible(enabled);
      },
      "TabView.enable");
}

// ---- Status ------------------------------------------------------------------------------------

const WindowsStatusTabViewController::Banner* WindowsStatusTabViewController::banner_for(int notification_type) {
  // The two numbers are the start and length of the clickable part, counted from zero in the
  // message. Here 46 is the R of "Read" and 21 characters cover "Read the announcement". Changing
  // the wording means counting both again.
  static constexpr Banner kUpcoming{
      "Quarn Sync will End of Life in December 2026. Read the announcement and take next steps to transition to "
      "Quarn Drive.",
      "contact.url.sync_eol", 46, 21};
  // The link starts at 27, the M of "Migrate", and its 22 characters end before the final full
  // stop.
  static constexpr Banner kUrgent{"Quarn Sync is End of Life. Migrate to Quarn Drive.",
                                  "contact.url.quarn_drive_installation", 27, 22};
  if (notification_type == EOLNotificationType::UPCOMING) return &kUpcoming;
  if (notification_type == EOLNotificationType::URGENT_ACTION_REQUIRED) return &kUrgent;
  // Any other level, NONE included, has no banner; the caller takes null as the order to hide the
  // panel.
  return nullptr;
}

WindowsStatusTabViewController::WindowsStatusTabViewController(StatusPane& pane, Dispatcher& dispatcher,
                                                               MainViewTabCallbacks callbacks)
    : WindowsTabViewController(pane, dispatcher), pane_(pane), callbacks_(with_defaults(std::move(callbacks))) {
  pane_.pause_resume_toggle_button().on_click(ui_entry(
      "StatusTab.toggle_clicked",
      user_action(*this, {.class_name = "StatusTabViewController", .method_name = "onPauseResumeClick",
                          .custom_message = "sync on/off button clicked"},
                  [this] {
                    // The toggle's state is read as the one the click asks for: on means sync
                    // should run, so it leads to `handle_resume`, and off leads to `handle_pause`.
                    const bool on = pane_.pause_resume_toggle_button().is_toggled_on();
                    QLOG_INFO("User action: sync {} button clicked", on ? "on" : "off");
                    // Updates the text at once, without waiting for the status notification that
                    // later sets the toggle from the real status.
                    show_paused_state(pane_.pause_resume_toggle_button(), !on);
                    if (on) {
                      if (callbacks_.handle_resume) callbacks_.handle_resume();
                    } else if (callbacks_.handle_pause) {
                      callbacks_.handle_pause();
                    }
                  })));
  pane_.sync_eol_message_link_label().on_link_clicked(ui_entry("StatusTab.eol_link_clicked", [this] {
    // The destination is empty while no banner is shown, and also when the setting yields no
    // address; the click then opens nothing and the link is not marked as visited.
    if (link_destination_.empty()) return;
    callbacks_.open_url(link_destination_);
    pane_.sync_eol_message_link_label().set_link_visited(true);
  }));
  pane_.problem_files_button().on_click(ui_entry(
      "StatusTab.problem_files_clicked",
      user_action(*this, {.class_name = "StatusTabViewController", .method_name = "onProblemFilesClick",
                          .custom_message = "problem files button clicked"},
                  [this] {
                    if (callbacks_.handle_show_problem_files) callbacks_.handle_show_problem_files();
                  })));
  // Hidden until `set_problem_files_count` reports a count above zero.
  pane_.problem_files_button().set_visible(false);
  // Until the first status notification arrives, the toggle shows sync as running.
  show_paused_state(pane_.pause_resume_toggle_button(), false);
  set_sync_eol_message_in_status_pane(EOLNotificationType::NONE);
  pane_.current_status_description_line_one().set_text("");
  // The handler never touches this object off the UI thread: it posts to the pane through the
  // dispatcher, and the post runs only while the tab exists.
  Dispatcher* ui = &dispatcher;
  // The handler captures the dispatcher, the pane and a weak reference instead of `this`, because
  // it may run on another thread while the tab is being destroyed. The dispatcher and the pane
  // outlive the tab, so these pointers stay valid.
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [ui, weak = std::weak_ptr<char>(alive_), pane = &pane_](const SyncAppStatusNotification& n) {
        // Read out before posting, so that the posted call carries a plain bool and not a
        // reference to the notification, which may be gone by then.
        const bool paused = n.status_has(SyncAppStatusValue::PAUSED);
        ui->post(
            [weak, pane, paused] {
              if (!weak.expired()) show_paused_state(pane->pause_resume_toggle_button(), paused);
            },
            "StatusTab.set_paused_state");
      });
}

WindowsStatusTabViewController::~WindowsStatusTabViewController() {
  // Stops new notifications first; posts already queued find `alive_` expired and do nothing.
  if (subscription_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *subscription_);
}

// Shared by the three text setters. The label is captured by reference, which holds because the
// pane outlives the tab, while the text is copied because the caller's string may be gone when the
// post runs.
void WindowsStatusTabViewController::set_label_text(Label& label, const std::string& text, std::string what) {
  post(
      [&label, text] {
        // The comparison happens on the UI thread, against what the label shows at that moment, so
        // a repeated refresh with the same text does not set it again.
        if (label.text() != text) label.set_text(text);
      },
      std::move(what));
}

void WindowsStatusTabViewController::set_current_state_text(const std::string& text) {
  set_label_text(pane_.current_status_label(), text, "StatusTab.set_current_state_text");
}

void WindowsStatusTabViewController::set_current_status_description_line_one(const std::string& text) {
  set_label_text(pane_.current_status_description_line_one(), text, "StatusTab.set_line_one");
}

void WindowsStatusTabViewController::set_current_status_description_line_two(const std::string& text) {
  set_label_text(pane_.current_status_description_line_two(), text, "StatusTab.set_line_two");
}

void WindowsStatusTabViewController::set_paused_state(bool paused) {
  post([this, paused] { show_paused_state(pane_.pause_resume_toggle_button(), paused); }, "StatusTab.set_paused_state");
}

void WindowsStatusTabViewController::set_problem_files_count(std::int64_t count) {
  post(
      [this, count] {
        Button& button = pane_.problem_files_button();
        // One file has its own text, since the plural form differs: 1 gives "Show 1 Problem
        // File...", 3 gives "Show 3 Problem Files...".
        const std::string text = count == 1 ? L("Show 1 Problem File...")
                                            : fmt::format(fmt::runtime(L("Show {} Problem Files...")), count);
        if (button.text() != text) button.set_text(text);
        // A count of 0 still sets a text, but the button is hidden, so it is not seen.
        button.set_visible(count > 0);
      },
      "StatusTab.set_problem_files_count");
}

// Touches the pane and `link_destination_` directly, without a post, so it has to be called on the
// UI thread. The link's click handler reads the same string there, which is why it needs no lock.
void WindowsStatusTabViewController::set_sync_eol_message_in_status_pane(int notification_type) {
  const Banner* banner = banner_for(notification_type);
  if (banner == nullptr) {
    pane_.sync_eol_message_table_layout_panel().set_visible(false);
    // Cleared so that the link handler has nothing to open while the banner is hidden.
    link_destination_.clear();
    return;
  }
  LinkLabel& link = pane_.sync_eol_message_link_label();
  link.set_text(std::string(banner->message));
  // Set after the text, because the area is a range of characters within that text.
  link.set_link_area({banner->link_start, banner->link_length});
  // The banner holds the name of a setting; the address itself is looked up each time a banner is
  // shown.
  link_destination_ = Configuration::get_shared_instance().get_string(banner->url_setting);
  pane_.sync_eol_message_table_layout_panel().set_visible(true);
}

// ---- Settings ----------------------------------------------------------------------------------

WindowsSettingsTabViewController::WindowsSettingsTabViewController(SettingsPane& pane, Dispatcher& dispatcher,
                                                                   MainViewTabCallbacks callbacks,
                                                                   std::function<void()> refresh_main_view)
    : WindowsTabViewController(pane, dispatcher),
      pane_(pane),
      callbacks_(with_defaults(std::move(callbacks))),
      refresh_main_view_(std::move(refresh_main_view)) {
  pane_.logout_button().set_text(L("Log Out"));
  pane_.logout_button().on_click(ui_entry(
      "SettingsTab.logout_clicked",
      user_action(*this, {.class_name = "SettingsTabViewController", .method_name = "onLogoutClick"}, [this] {
        if (callbacks_.handle_logout) callbacks_.handle_logout();
      })));
  pane_.open_folder_button().set_text(L("Open Folder"));
  pane_.open_folder_button().on_click(ui_entry(
      "SettingsTab.open_folder_clicked",
      user_action(*this, {.class_name = "SettingsTabViewController", .method_name = "onOpenFolderClick"}, [this] {
        // Only logged: a folder that cannot be opened is no reason to end the program.
        try {
          if (callbacks_.handle_open_folder) callbacks_.handle_open_folder();
        } catch (const std::exception& error) {
          QLOG_ERROR("Unable to open sync folder: {}", error.what());
        }
      })));
  pane_.version_label().set_text(version_line(callbacks_));
  // Fills the labels from the stored preferences before subscribing; later changes arrive through
  // the handler below.
  refresh_ui();
  Dispatcher* ui = &dispatcher;
  // A copy for the handler, so that it need not read the member through `self` on the notifying
  // thread.
  auto refresh = refresh_main_view_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<PreferenceChangedNotification>(
      kSubscriber, [ui, weak = std::weak_ptr<char>(alive_), self = this, refresh](const PreferenceChangedNotification& n) {
        const PreferenceKey key = n.key();
        // These are the three preferences `refresh_ui` reads; a preference shown there in future
        // has to be added here too, or its change appears only when the tab is next enabled.
        if (key == PreferenceKey::LOGIN_NAME || key == PreferenceKey::SYNC_DIRECTORY_PATH ||
            key == PreferenceKey::DISPLAY_USER_NAME) {
          // `self` is dereferenced only inside the post, after the weak reference has been checked
          // on the UI thread.
          ui->post(
              [weak, self] {
                if (!weak.expired()) self->refresh_ui();
              },
              "SettingsTab.preference_changed");
        } else if (key == PreferenceKey::GEN3_MIGRATION_STATE && refresh) {
          ui->post(
              [weak, refresh] {
                if (!weak.expired()) refresh();
              },
              "SettingsTab.migration_state_changed");
        }
      });
}

WindowsSettingsTabViewController::~WindowsSettingsTabViewController() {
  if (subscription_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *subscription_);
}

void WindowsSettingsTabViewController::awake() { refresh_ui(); }

void WindowsSettingsTabViewController::refresh_ui() {
  // The preferences are read on the calling thread and captured by value; only the labels are
  // touched on the UI thread.
  const std::string login_name = callbacks_.read_preference(PreferenceKey::LOGIN_NAME);
  const std::string folder = callbacks_.read_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
  const std::string display_name = callbacks_.read_preference(PreferenceKey::DISPLAY_USER_NAME);
  post(
      [this, login_name, folder, display_name] {
        // Both names are needed: with a login name but no display name, the three user labels stay
        // as they are.
        if (!login_name.empty() && !display_name.empty()) {
          pane_.username_label().set_text(display_name);
          pane_.user_email_label().set_text(login_name);
          pane_.account_type_label().set_text("");
        }
        if (!folder.empty()) pane_.quarn_documents_path_label().set_text(folder);
        // With no sync folder set there is nothing to open, so the button is disabled; it is
        // enabled again by the refresh that follows a change of the folder preference.
        pane_.open_folder_button().set_enabled(!folder.empty());
      },
      "SettingsTab.refresh_ui");
}

// ---- Help --------------------------------------------------------------------------------------

WindowsHelpTabViewController::WindowsHelpTabViewController(HelpPane& pane, Dispatcher& dispatcher,
                                                           MainViewTabCallbacks callbacks)
    : WindowsTabViewController(pane, dispatcher), pane_(pane), callbacks_(with_defaults(std::move(callbacks))) {
  pane_.send_logs_button().set_text(L("Send Logs"));
  pane_.send_logs_button().on_click(ui_entry(
      "HelpTab.send_logs_clicked",
      user_action(*this, {.class_name = "HelpTabViewController", .method_name = "onSendLogsClick"}, [this] {
        if (callbacks_.handle_send_logs) callbacks_.handle_send_logs();
      })));
  pane_.get_help_button().set_text(L("Get Help"));
  pane_.get_help_button().on_click(ui_entry(
      "HelpTab.get_help_clicked",
      user_action(*this, {.class_name = "HelpTabViewController", .method_name = "onGetHelpClick"}, [this] {
        // The address is read from the configuration at the click, not when the tab is built.
        callbacks_.open_url(Configuration::get_shared_instance().get_string("contact.url.knowledgebase"));
      })));
  pane_.learn_more_button().set_text(L("Learn More"));
  pane_.learn_more_button().on_click(ui_entry(
      "HelpTab.learn_more_clicked",
      user_action(*this, {.class_name = "HelpTabViewController", .method_name = "onLearnMoreClick"}, [this] {
        callbacks_.open_url(Configuration::get_shared_instance().get_string("contact.url.tips_and_tricks"));
      })));
  pane_.version_label().set_text(version_line(callbacks_));
}

}  // namespace quarn::ui
