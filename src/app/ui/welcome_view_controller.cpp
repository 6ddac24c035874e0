/*
 * Runs the welcome pane, which shows the proposed sync folder and lets the user start syncing or
 * change the folder first. The start button and closing the window lead to the same check of the
 * proposal; a bad folder brings an alert and keeps the pane, a good one sets dismissed_ and starts
 * sync. Once dismissed_ is set, further clicks do nothing and the window may close. The folder
 * object is made anew for each check or display, so a choice made elsewhere in the meantime is
 * picked up.
 */
#include "app/ui/welcome_view_controller.h"

#include <fmt/format.h>

#include "app/ui/modal_alert.h"
#include "app/ui/ui_entry.h"
#include "app/ui/ui_utils.h"
#include "log/decorators.h"
#include "log/log.h"
#include "util/localization_utils.h"

namespace quarn::ui {

namespace {

using log::decorators::user_action;

// Used for the button and inside the alert texts, so the messages quote the label the user sees.
std::string customize_text() { return L("Customize Folder Settings"); }

}  // namespace

// The cases pick an English template that still holds its {0} placeholder. It is translated as a
// whole and filled in afterwards, since the translation is looked up by the unfilled text.
std::string WindowsWelcomeViewController::message_for_reason(BadSyncLocationReason reason) {
  std::string_view template_text;
  switch (reason) {
    case BadSyncLocationReason::LACK_OF_PERMISSION:
      template_text =
          "You do not have permission to use the current Quarn Sync folder. Please select a new location using "
          "\"{0}\" below or contact your system administrator.";
      break;
    case BadSyncLocationReason::ALREADY_EXISTS:
      template_text =
          "The current Quarn Sync folder is already in use. Please select a new location using \"{0}\" below or move "
          "the existing Quarn Sync folder to another location.";
      break;
    case BadSyncLocationReason::INSIDE_GEN3_FOLDER:
      template_text =
          "The current Quarn Sync folder cannot be used because it is inside an existing Gen3 folder. Please select a "
          "new location using \"{0}\" below.";
      break;
    // Returns directly instead of sharing the common ending, because this text has a second
    // placeholder, {1}, for the file systems.
    case BadSyncLocationReason::INVALID_FS_TYPE:
      // The catalogue's key names the file systems of another platform; the words here name this one's.
      return fmt::format(fmt::runtime(L("The current Quarn Sync folder cannot be used because Quarn Sync requires a "
                                        "NTFS or HFS file system. Please select a new location using \"{0}\" below.",
                                        "The current Quarn Sync folder cannot be used because Quarn Sync requires a "
                                        "local Linux file system ({1}). Please select a new location using \"{0}\" "
                                        "below.")),
                         customize_text(), supported_file_systems_text());
    case BadSyncLocationReason::DOESNT_EXIST:
      template_text =
          "This location no longer exists. Please select a new location using \"{0}\" below or contact your system "
          "administrator.";
      break;
    case BadSyncLocationReason::NONE:
      template_text =
          "The current Quarn Sync folder is invalid for an unknown reason. Please select a new location using \"{0}\" "
          "below.";
      break;
  }
  // The translated text is known only at run time, so fmt::runtime is needed to get past the
  // compile-time format check. A malformed placeholder in a translation would therefore throw
  // here.
  return fmt::format(fmt::runtime(L(template_text)), customize_text());
}

WindowsWelcomeViewController::WindowsWelcomeViewController(MainForm& form, Dispatcher& dispatcher,
                                                           WelcomeViewCallbacks callbacks)
    : form_(form), dispatcher_(dispatcher), callbacks_(std::move(callbacks)) {
  // Empty callbacks for the alert and the folder get the real implementations, so later code calls
  // these two without a test. The start and customize callbacks have no default and are tested
  // before use.
  if (!callbacks_.show_alert) callbacks_.show_alert = &ModalAlert::show_alert_box;
  if (!callbacks_.make_sync_root_folder) callbacks_.make_sync_root_folder = [] { return make_sync_root_folder(); };
  WelcomeView& view = form_.welcome_view_user_control();
  view.welcome_label().set_text(L("Welcome to Quarn Sync"));
  view.start_syncing_button().set_text(L("Start Syncing"));
  view.customize_folder_settings_button().set_text(customize_text());
  view.start_syncing_button().on_click(ui_entry(
      "WelcomeView.start_syncing_clicked",
      user_action(*this, {.class_name = "WelcomeViewController", .method_name = "onStartSyncingClick",
                          .custom_message = "get started button clicked"},
                  [this] { start_syncing_clicked(); })));
  view.customize_folder_settings_button().on_click(ui_entry(
      "WelcomeView.customize_clicked",
      user_action(*this, {.class_name = "WelcomeViewController", .method_name = "onCustomizeClick",
                          .custom_message = "customize settings button clicked"},
                  [this] { customize_clicked(); })));
  // The pane starts hidden and appears when enable(true) is called.
  view.set_visible(false);
}

// Posts the change to the dispatcher instead of touching the controls on the calling thread, so
// the pane need not have changed yet when this returns.
void WindowsWelcomeViewController::enable(bool enabled) {
  dispatcher_.post(
      [this, weak = std::weak_ptr<char>(alive_), enabled] {
        // The controller may be gone by the time the posted function runs, so the token is tested
        // before any member is used through this.
        if (weak.expired()) return;
        WelcomeView& view = form_.welcome_view_user_control();
        if (enabled) {
          // The proposal may have changed in the folder-choice pane since the pane last showed.
          try {
            const std::string folder = callbacks_.make_sync_root_folder()->get_candidate_sync_root_sys_path();
            view.sync_folder_label().set_text(fmt::format(fmt::runtime(L("Your files will sync to {}")), folder));
          } catch (const std::exception& error) {
            QLOG_WARNING("The proposed sync folder cannot be shown: {}", error.what());
            // Clears the label so that no outdated folder stays on show. The pane still appears,
            // and the folder is checked again before sync starts.
            view.sync_folder_label().set_text("");
          }
        }
        view.set_enabled(enabled);
        view.set_visible(enabled);
      },
      "WelcomeView.enable");
}

bool WindowsWelcomeViewController::validate_proposed_folder() {
  const std::unique_ptr<SyncRootFolder> folder = callbacks_.make_sync_root_folder();
  // The same candidate is tested, logged and described in the alert, from one folder object, so
  // the answer concerns a single proposal.
  const std::string candidate = folder->get_candidate_sync_root_sys_path();
  const auto [valid, reason] = folder->is_good_potential_sync_root_sys_path(candidate);
  if (valid) return true;
  QLOG_INFO("The proposed sync folder {} will not do: {}", candidate, reason);
  callbacks_.show_alert(message_for_reason(reason), L("Select another folder location."), AlertBoxType::INFORMATIONAL,
                        get_main_view());
  return false;
}

void WindowsWelcomeViewController::start_syncing_clicked() {
  if (dismissed_.load()) return;
  if (!validate_proposed_folder()) return;
  // Set before the callback runs, so if starting sync leads to a close request,
  // window_should_close answers true at once and does not start sync a second time. It is set
  // after validation, so a rejected folder leaves the buttons working.
  dismissed_ = true;
  if (callbacks_.start_sync) callbacks_.start_sync();
}

void WindowsWelcomeViewController::customize_clicked() {
  if (dismissed_.load()) return;
  // Leaves dismissed_ unset: the user can come back from the folder choice and still press the
  // start button.
  if (callbacks_.customize_folder_settings) callbacks_.customize_folder_settings();
}

// Closing the pane counts as accepting the proposed folder: true lets the window close and starts
// sync if that has not happened yet. False, after the alert, keeps the window open so that another
// folder can be chosen.
bool WindowsWelcomeViewController::window_should_close() {
  if (dismissed_.load()) return true;
  if (!validate_proposed_folder()) return false;
  dismissed_ = true;
  if (callbacks_.start_sync) callbacks_.start_sync();
  return true;
}

}  // namespace quarn::ui
