/*
 * Runs the pane where the user picks the sync folder: it shows the current candidate, lets the
 * user change it, and checks it again before moving on. The candidate lives behind SyncRootFolder,
 * not in this controller or its label; each click builds a fresh SyncRootFolder and asks it.
 * Changes to the panel go through the dispatcher, while click handlers already run on the UI
 * thread, where such posts take effect at once. Rejected paths meet in refuse, which explains the
 * reason and leaves the candidate as it was.
 */
#include "app/ui/folder_settings_view_controller.h"

#include <fmt/format.h>

#include "app/ui/modal_alert.h"
#include "app/ui/ui_entry.h"
#include "app/ui/ui_utils.h"
#include "desktop_utils/errors.h"
#include "log/decorators.h"
#include "log/log.h"
#include "util/localization_utils.h"

namespace quarn::ui {

namespace {

using log::decorators::user_action;

constexpr std::string_view kRefusalTitle = "Select another folder location.";

}  // namespace

std::string WindowsFolderSettingsViewController::message_for_reason(BadSyncLocationReason reason) {
  switch (reason) {
    case BadSyncLocationReason::LACK_OF_PERMISSION:
      return L("Sync does not have enough permissions to use the selected folder location. Choose another location "
               "for Quarn Sync.");
    case BadSyncLocationReason::ALREADY_EXISTS:
      return L("Another folder named Quarn Sync already exists in the selected folder. Choose another location for "
               "Quarn Sync.");
    case BadSyncLocationReason::INSIDE_GEN3_FOLDER:
      return L("The selected folder is inside your Gen3 folder. Choose another location for Quarn Sync.");
    case BadSyncLocationReason::INVALID_FS_TYPE:
      // The text comes from L at run time, so fmt cannot check it at compile time and needs
      // fmt::runtime. Only the second text has a {0} field; fmt ignores the argument when the text
      // has no field for it.
      return fmt::format(fmt::runtime(L("The file system type for the selected folder is unsupported. Quarn Sync "
                                        "requires an NTFS or HFS file system. Choose another location for Quarn Sync.",
                                        "The file system type for the selected folder is unsupported. Quarn Sync "
                                        "requires a local Linux file system ({0}). Choose another location for Quarn "
                                        "Sync.")),
                         supported_file_systems_text());
    case BadSyncLocationReason::DOESNT_EXIST:
      return L("This location no longer exists. Please choose another location for Quarn Sync.");
    // NONE leaves the switch to share the general message with values outside the enumerators.
    // Listing it, with no default label, lets the compiler warn when a new reason has no text.
    case BadSyncLocationReason::NONE:
      break;
  }
  return L("Folder selection failed for an unknown reason.");
}

// Every type but GEN3_CUSTOM_SYNC_ROOT gets the administrator's text, including the empty string
// that change_clicked passes when there is no type.
std::string WindowsFolderSettingsViewController::message_for_candidate_type(std::string_view candidate_type) {
  if (candidate_type == SyncRootFolderCandidateType::GEN3_CUSTOM_SYNC_ROOT) {
    return L("The Quarn Sync folder location has already been customized by a previously installed version of Quarn "
             "Sync.");
  }
  return L("The Quarn Sync folder location has been set by this computer's administrator. If there is already a Quarn "
           "Sync folder at this location, you will need to move or rename the existing Quarn Sync folder in order to "
           "continue.");
}

// Navigation callbacks are required, while the members of `callbacks` tested below fall back to
// the real alert, folder and preference functions when unset. The checks come before any handler
// is attached, so a constructor that throws leaves no handler on the panel pointing to a dead
// object.
WindowsFolderSettingsViewController::WindowsFolderSettingsViewController(MainForm& form, Dispatcher& dispatcher,
                                                                         UiToolkit& toolkit,
                                                                         std::function<void()> previous,
                                                                         std::function<void()> next,
                                                                         FolderSettingsCallbacks callbacks)
    : form_(form),
      dispatcher_(dispatcher),
      previous_(std::move(previous)),
      next_(std::move(next)),
      callbacks_(std::move(callbacks)),
      open_dialog_(toolkit, [&form]() -> Form* { return form.is_closed() ? nullptr : &form; }) {
  if (!previous_) throw ValueError("Function to navigate to the previous pane must be callable.");
  if (!next_) throw ValueError("Function to navigate to the next pane must be callable.");
  if (!callbacks_.show_alert) callbacks_.show_alert = &ModalAlert::show_alert_box;
  if (!callbacks_.make_sync_root_folder) callbacks_.make_sync_root_folder = [] { return make_sync_root_folder(); };
  if (!callbacks_.read_preference) {
    callbacks_.read_preference = [](PreferenceKey key) { return get_preference(key).text().value_or(""); };
  }
  FolderSettingsPanel& panel = form_.folder_settings_panel();
  // Back leaves the choice as it is; the other button takes the folder shown: both return to the
  // welcome pane, where Start Syncing starts.
  panel.select_folder_button().set_text(L("Change Folder..."));
  panel.back_button().set_text(L("Back"));
  panel.continue_button().set_text(L("Use This Folder"));
  panel.select_folder_button().on_click(ui_entry(
      "FolderSettings.change_clicked",
      user_action(*this, {.class_name = "FolderSettingsViewController", .method_name = "onChangeClick",
                          .custom_message = "change sync dir button clicked"},
                  [this] { change_clicked(); })));
  // Back goes straight to previous_ with no check of the folder, so the user can leave this pane
  // even when the candidate is unusable.
  panel.back_button().on_click(ui_entry(
      "FolderSettings.back_clicked",
      user_action(*this, {.class_name = "FolderSettingsViewController", .method_name = "onBackClick",
                          .custom_message = "back button clicked"},
                  [this] { previous_(); })));
  panel.continue_button().on_click(ui_entry(
      "FolderSettings.continue_clicked",
      user_action(*this, {.class_name = "FolderSettingsViewController", .method_name = "onNextClick",
                          .custom_message = "next button clicked"},
                  [this] { continue_clicked(); })));
  // The pane starts hidden; enable(true) fills it and brings it up.
  panel.set_visible(false);
}

void WindowsFolderSettingsViewController::enable(bool enabled) {
  dispatcher_.post(
      [this, weak = std::weak_ptr<char>(alive_), enabled] {
        // This test must come before any member is used: `this` is captured as a raw pointer, and
        // a call still queued when the controller is destroyed would otherwise reach form_ through
        // it.
        if (weak.expired()) return;
        FolderSettingsPanel& panel = form_.folder_settings_panel();
        panel.set_enabled(enabled);
        // Filled before the panel becomes visible. This code is on the UI thread, so the posts
        // made by fill_fields run inline and the labels are up to date by the next line. Using
        // queue there instead would show the old values first. Disabling skips the refill.
        if (enabled) fill_fields();
        panel.set_visible(enabled);
      },
      "FolderSettings.enable");
}

void WindowsFolderSettingsViewController::set_user_info_text_fields(const std::string& display_user_name,
                                                                    const std::string& login_name) {
  // Both strings are captured by value, because the caller's references may be gone by the time a
  // queued call runs.
  dispatcher_.post(
      [this, weak = std::weak_ptr<char>(alive_), display_user_name, login_name] {
        if (weak.expired()) return;
        form_.folder_settings_panel().username_label().set_text(display_user_name);
        form_.folder_settings_panel().user_email_label().set_text(login_name);
      },
      "FolderSettings.set_user_info_text_fields");
}

void WindowsFolderSettingsViewController::set_folder_text_field(const std::string& folder) {
  dispatcher_.post(
      [this, weak = std::weak_ptr<char>(alive_), folder] {
        if (!weak.expired()) form_.folder_settings_panel().quarn_documents_path_label().set_text(folder);
      },
      "FolderSettings.set_folder_text_field");
}

// Reads everything again each time the pane is enabled, so a candidate or login changed since the
// last visit is shown. A missing preference appears as an empty label under the default reader.
void WindowsFolderSettingsViewController::fill_fields() {
  set_folder_text_field(callbacks_.make_sync_root_folder()->get_candidate_sync_root_sys_path());
  set_user_info_text_fields(callbacks_.read_preference(PreferenceKey::DISPLAY_USER_NAME),
                            callbacks_.read_preference(PreferenceKey::LOGIN_NAME));
}

// Asks for permission first, so a user whose location is fixed gets the reason without having to
// pick a folder in vain. The same `folder` object then builds, checks and stores the proposal, and
// each early return leaves the stored candidate untouched.
void WindowsFolderSettingsViewController::change_clicked() {
  const std::unique_ptr<SyncRootFolder> folder = callbacks_.make_sync_root_folder();
  const auto [allowed, candidate_type] = folder->should_allow_customizing_sync_root_location();
  if (!allowed) {
    callbacks_.show_alert(message_for_candidate_type(candidate_type.value_or("")),
                          L("The folder location you selected is not available."), AlertBoxType::INFORMATIONAL,
                          nullptr);
    return;
  }
  const std::vector<std::string> chosen =
      open_dialog_.open_dialog_and_return_selection(OpenDialogMode::SINGLE_FOLDER, std::string(kDialogDescription));
  // An empty selection means there is nothing to apply, so it ends quietly with no alert.
  if (chosen.empty()) return;
  // The check is made on the path with the Quarn directory name appended, not on the folder
  // picked, because that is the path that would be stored. This is how a folder of that name
  // already inside the selection can be refused.
  const std::string proposal = folder->append_quarn_directory_name_to_sys_path(chosen.front());
  const auto [valid, reason] = folder->is_good_potential_sync_root_sys_path(proposal);
  if (!valid) {
    refuse(proposal, reason);
    return;
  }
  set_folder_text_field(proposal);
  // The label is only display. continue_clicked asks a new SyncRootFolder for the candidate, so
  // without this call the new choice would be shown but not used.
  folder->set_user_selected_sync_root_folder_sys_path_as_candidate(proposal);
}

// Checks the candidate again even if change_clicked accepted it: the location may have vanished or
// changed since, and a user who keeps the proposed folder never went through that check at all.
// next_ runs only for a valid path.
void WindowsFolderSettingsViewController::continue_clicked() {
  const std::unique_ptr<SyncRootFolder> folder = callbacks_.make_sync_root_folder();
  const std::string candidate = folder->get_candidate_sync_root_sys_path();
  const auto [valid, reason] = folder->is_good_potential_sync_root_sys_path(candidate);
  if (!valid) {
    refuse(candidate, reason);
    return;
  }
  next_();
}

// Changes no state, so after the alert the pane still holds the earlier candidate and the user can
// try again.
void WindowsFolderSettingsViewController::refuse(const std::string& path, BadSyncLocationReason reason) {
  QLOG_INFO("Sync folder location candidate {} failed for this reason: {}", path, reason);
  callbacks_.show_alert(message_for_reason(reason), L(kRefusalTitle), AlertBoxType::INFORMATIONAL, nullptr);
}

}  // namespace quarn::ui
