// The welcome pane of a first sign-in (no sync folder chosen yet), shown in the main window in place
// of the tabs: Start Syncing starts sync in the proposed folder, once; Customize Folder Settings opens
// the folder choice. Closing the window on this pane counts as Start Syncing. A proposed folder that
// will not do is told in a modal alert (its reason's message) and nothing starts.
//
// Ownership: the UI manager; the form and the dispatcher outlive it.
// Threads: built on the UI thread; the buttons and `window_should_close` run there (the click
// events, the UI manager's close question); `enable` may be called from any thread and posts. The
// dismissed flag is an atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/sync_root_folder.h"
#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"

namespace quarn::ui {

// A modal alert (message, title, an AlertBoxType, owner) answering its button.
using ShowAlert =
    std::function<std::string_view(std::string_view message, std::string_view title, std::string_view type, Form* owner)>;
// A sync root folder object for one question (the run mode's, over the shared preferences).
using MakeSyncRootFolder = std::function<std::unique_ptr<SyncRootFolder>()>;

struct WelcomeViewCallbacks {
  // Starts sync (on "StartSyncThread", with the welcome tour not allowed); returns at once.
  std::function<void()> start_sync;
  // The UI manager's customize_folder_settings.
  std::function<void()> customize_folder_settings;
  // None: ModalAlert::show_alert_box.
  ShowAlert show_alert;
  // None: make_sync_root_folder().
  MakeSyncRootFolder make_sync_root_folder;
};

class WindowsWelcomeViewController final : public WelcomeViewController {
 public:
  // On the UI thread: sets the texts and attaches the two buttons.
  WindowsWelcomeViewController(MainForm& form, Dispatcher& dispatcher, WelcomeViewCallbacks callbacks);

  void enable(bool enabled) override;
  // Not dismissed yet: false (and the alert) when the proposed folder will not do, else starts sync
  // and answers true. Dismissed: true.
  bool window_should_close() override;
  // The owner of the pane's alerts.
  Form* get_main_view() { return &form_; }
  bool dismissed() const { return dismissed_.load(); }

  // The welcome pane's message for a BadSyncLocationReason, with the customize button's text put
  // in where the message names the button.
  static std::string message_for_reason(BadSyncLocationReason reason);

 private:
  void start_syncing_clicked();
  void customize_clicked();
  // The proposed folder will do; otherwise shows the alert and answers false.
  bool validate_proposed_folder();

  MainForm& form_;
  Dispatcher& dispatcher_;
  WelcomeViewCallbacks callbacks_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::atomic<bool> dismissed_{false};
};

}  // namespace quarn::ui
