// The folder-choice pane of a first sign-in, shown in the main window in place of the tabs: the user
// and the proposed sync folder, Change (a folder dialog for another parent folder; the product
// folder goes inside it), Done and Continue (both back to the welcome pane; Continue first checks
// the proposal). Every proposal is checked by the sync root folder; a refusal is told in a modal
// alert and changes nothing. A chosen folder is stored as the user's candidate at once.
//
// Ownership: the UI manager; the form, the dispatcher and the toolkit outlive it.
// Threads: built on the UI thread; the buttons run there; `enable` and `set_user_info_text_fields`
// may be called from any thread and post.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/sync_root_folder.h"
#include "app/ui/dispatcher.h"
#include "app/ui/open_dialog.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"
#include "app/ui/welcome_view_controller.h"
#include "sync/preferences_manager.h"

namespace quarn::ui {

struct FolderSettingsCallbacks {
  // None: ModalAlert::show_alert_box.
  ShowAlert show_alert;
  // None: make_sync_root_folder().
  MakeSyncRootFolder make_sync_root_folder;
  // A preference as text; none: the shared preferences.
  std::function<std::string(PreferenceKey key)> read_preference;
};

class WindowsFolderSettingsViewController final : public FolderSettingsViewController {
 public:
  // The folder dialog's description (not translated).
  static constexpr std::string_view kDialogDescription =
      "Choose a location for Quarn Sync.\nA folder named \"Quarn Sync\" will be created inside the folder you select.";

  // On the UI thread. `previous` (Done) and `next` (Continue) must be callable: ValueError
  // otherwise.
  WindowsFolderSettingsViewController(MainForm& form, Dispatcher& dispatcher, UiToolkit& toolkit,
                                      std::function<void()> previous, std::function<void()> next,
                                      FolderSettingsCallbacks callbacks = {});

  void enable(bool enabled) override;
  void set_user_info_text_fields(const std::string& display_user_name, const std::string& login_name) override;

  // The folder-choice messages for a refusal and for a candidate the user may not change.
  static std::string message_for_reason(BadSyncLocationReason reason);
  static std::string message_for_candidate_type(std::string_view candidate_type);

 private:
  void set_folder_text_field(const std::string& folder);
  void fill_fields();
  void change_clicked();
  void continue_clicked();
  void refuse(const std::string& path, BadSyncLocationReason reason);

  MainForm& form_;
  Dispatcher& dispatcher_;
  std::function<void()> previous_;
  std::function<void()> next_;
  FolderSettingsCallbacks callbacks_;
  OpenDialog open_dialog_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quarn::ui
