// The welcome pane and the folder choice over the UI port, with the real sync root folder over a
// private home folder and "sync.db" (the file-system type is the test's): Start Syncing starts once,
// closing the window counts as Start Syncing, an unsupported file system is told in an alert with
// its quoted text, and the folder choice keeps its candidate on a refusal or a cancel, and never
// opens its dialog for an administrator's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sync_root_folder.h"
#include "app/ui/folder_settings_view_controller.h"
#include "app/ui/welcome_view_controller.h"
#include "platform/file_manager/file_manager.h"
#include "recording_ui.h"
#include "support/db_test_support.h"
#include "support/scoped_environment_variable.h"
#include "sync/preferences_manager.h"
#include "ui_manager_fakes.h"
#include "ui_test_support.h"

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;

// Member order matters here: the environment variables are set before the toolkit and the form
// exist, and the form goes before the toolkit that made it. The two controllers are built by the
// tests that need them, through make_welcome() or make_folder_choice().
class PaneWithSyncRootTest : public test_support::DBTest {
 protected:
  PaneWithSyncRootTest()
      : home_(dir_.path() / "home"),
        home_variable_("HOME", home_.string()),
        config_variable_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_variable_("XDG_DATA_HOME", (dir_.path() / "data").string()) {
    // The shared preferences outlive a single test, so they are dropped once the variables point
    // into this test's own folder and before anything reads them.
    PreferencesManager::reset_shared_instance();
    fs::create_directories(home_);
    form_ = ui_.create_main_form({});
  }
  ~PaneWithSyncRootTest() override {
    // The controllers go first because their callbacks write to alerts_, log_ and the counters,
    // which are declared after them and would otherwise be destroyed earlier. Events still queued
    // then run while the form and toolkit exist, and the preferences are reset while the variables
    // still name the private folders.
    welcome_.reset();
    folder_choice_.reset();
    ui_.process_events();
    PreferencesManager::reset_shared_instance();
  }

  // Returns a factory, not a folder object. Its lambdas read fs_type_ and admin_ through `this`
  // when they are called, so a test can set either field before the action it wants to influence.
  MakeSyncRootFolder make_root() {
    return [this] {
      return std::make_unique<SyncRootFolder>(
          SyncRootFolder::PauseCallback{},
          SyncRootFolder::Seams{.file_system_type = [this](const std::string&) { return fs_type_; },
                                .admin_sync_root = [this] { return admin_; }});
    };
  }
  // Stores each alert as one line, "title|message|type|owner" or with "no owner" at the end, so
  // that one string comparison covers all four arguments. It answers at once and no box opens.
  ShowAlert record_alert() {
    return [this](std::string_view message, std::string_view title, std::string_view type, Form* owner) {
      alerts_.add(std::string(title) + "|" + std::string(message) + "|" + std::string(type) + "|" +
                  (owner == nullptr ? "no owner" : "owner"));
      // The view points at a string literal, so it stays valid after the lambda returns.
      return std::string_view("DefaultButton");
    };
  }

  // Leaves the controller not yet enabled. A test that wants it enabled calls enable(true) itself.
  WindowsWelcomeViewController& make_welcome() {
    welcome_ = std::make_unique<WindowsWelcomeViewController>(
        *form_, ui_.dispatcher(),
        WelcomeViewCallbacks{.start_sync = [this] { ++starts_; },
                             .customize_folder_settings = [this] { ++customizes_; },
                             .show_alert = record_alert(),
                             .make_sync_root_folder = make_root()});
    return *welcome_;
  }

  // Enables the controller and runs the queued events before returning, so tests can read the path
  // label straight away.
  WindowsFolderSettingsViewController& make_folder_choice() {
    folder_choice_ = std::make_unique<WindowsFolderSettingsViewController>(
        *form_, ui_.dispatcher(), ui_, [this] { log_.add("previous"); }, [this] { log_.add("next"); },
        FolderSettingsCallbacks{.show_alert = record_alert(), .make_sync_root_folder = make_root()});
    folder_choice_->enable(true);
    ui_.process_events();
    return *folder_choice_;
  }

  // Asks a newly built SyncRootFolder each time. The answer therefore shows what was stored
  // outside the controller, not what the controller's own object remembers.
  std::string candidate() const { return make_root_const()->get_candidate_sync_root_sys_path(); }
  std::unique_ptr<SyncRootFolder> make_root_const() const {
    return std::make_unique<SyncRootFolder>(
        SyncRootFolder::PauseCallback{},
        SyncRootFolder::Seams{.file_system_type = [this](const std::string&) { return fs_type_; },
                              .admin_sync_root = [this] { return admin_; }});
  }

  // Must stay above home_variable_, whose initializer reads it.
  fs::path home_;
  ScopedEnvironmentVariable home_variable_;
  ScopedEnvironmentVariable config_variable_;
  ScopedEnvironmentVariable data_variable_;
  // A supported type by default, so only the test about unsupported file systems has to change it.
  std::optional<std::string> fs_type_ = "ext4";
  std::optional<std::string> admin_;
  testing::RecordingUi ui_;
  std::unique_ptr<MainForm> form_;
  std::unique_ptr<WindowsWelcomeViewController> welcome_;
  std::unique_ptr<WindowsFolderSettingsViewController> folder_choice_;
  testing::CallLog alerts_;
  testing::CallLog log_;
  int starts_ = 0;
  int customizes_ = 0;
};

TEST_F(PaneWithSyncRootTest, StartSyncingStartsOnceAndLaterClosingStartsNothingMore) {
  make_welcome();
  WelcomeView& view = form_->welcome_view_user_control();
  EXPECT_EQ(view.welcome_label().text(), "Welcome to Quarn Sync");
  EXPECT_EQ(view.start_syncing_button().text(), "Start Syncing");
  EXPECT_EQ(view.customize_folder_settings_button().text(), "Customize Folder Settings");
  welcome_->enable(true);
  ui_.process_events();
  view.customize_folder_settings_button().click();
  EXPECT_EQ(customizes_, 1);
  view.start_syncing_button().click();
  // The second click must not start again: the first one has already used up the pane's single
  // start.
  view.start_syncing_button().click();
  EXPECT_EQ(starts_, 1);
  // The window may close, but the start that closing would otherwise cause has already happened,
  // so the counter stays at 1.
  EXPECT_TRUE(welcome_->window_should_close());
  // The customize button is dead after the start too: customizes_ keeps the 1 from the click made
  // before it.
  view.customize_folder_settings_button().click();
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(customizes_, 1);
  EXPECT_TRUE(alerts_.lines().empty());
}

TEST_F(PaneWithSyncRootTest, ClosingTheWindowOnTheWelcomePaneCountsAsStartSyncing) {
  make_welcome();
  // Nothing was clicked before this, so the one start counted below comes from the close request
  // alone.
  EXPECT_TRUE(welcome_->window_should_close());
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(welcome_->dismissed());
  form_->welcome_view_user_control().start_syncing_button().click();
  EXPECT_EQ(starts_, 1);
}

TEST_F(PaneWithSyncRootTest, AnUnsupportedFileSystemShowsItsAlertWithTheQuotedButtonTextAndStartsNothing) {
  // Set before the click, since the file-system check reads the field when it runs.
  fs_type_ = "vfat";
  make_welcome();
  form_->welcome_view_user_control().start_syncing_button().click();
  EXPECT_EQ(starts_, 0);
  // The button's name appears in quotes inside the message, and the last part shows that the
  // welcome pane passes an owner form with its alert.
  const std::string expected =
      "Select another folder location.|The current Quarn Sync folder cannot be used because Quarn Sync requires a "
      "local Linux file system (ext2, ext3, ext4, btrfs, xfs, f2fs, zfs or tmpfs). Please select a new location "
      "using \"Customize Folder Settings\" below.|"
      "INFORMATIONAL|owner";
  EXPECT_EQ(alerts_.lines(), std::vector<std::string>{expected});
  // Closing the window does not start either: the window stays.
  EXPECT_FALSE(welcome_->window_should_close());
  EXPECT_EQ(starts_, 0);
  // The refused close repeats the check and tells the user again, which makes the second line.
  EXPECT_EQ(alerts_.lines().size(), 2u);
}

TEST_F(PaneWithSyncRootTest, EveryReasonHasItsWelcomeMessageWithTheButtonTextFilledIn) {
  // Walks the whole enum, so a newly added reason is covered without touching this test. A message
  // that lacks the placeholder fails the first check, and one whose placeholder is not replaced
  // fails both.
  for (const BadSyncLocationReason reason : enum_values<BadSyncLocationReason>()) {
    const std::string message = WindowsWelcomeViewController::message_for_reason(reason);
    EXPECT_NE(message.find("\"Customize Folder Settings\""), std::string::npos) << message;
    EXPECT_EQ(message.find("{0}"), std::string::npos) << message;
  }
}

TEST_F(PaneWithSyncRootTest, AnAdministratorsFolderIsNotChangedAndNoDialogOpens) {
  // Has to be set before the controller is made, because the label is expected to show this path
  // from the start.
  admin_ = (dir_.path() / "admin" / "Quarn Sync").string();
  make_folder_choice();
  FolderSettingsPanel& panel = form_->folder_settings_panel();
  EXPECT_EQ(panel.quarn_documents_path_label().text(), *admin_);
  panel.select_folder_button().click();
  // The refusal comes before the dialog, unlike the taken folder in the next test, which is
  // refused only after the user has picked it.
  EXPECT_EQ(ui_.open_dialogs_shown(), 0);
  // An assertion that stops the test, because the lines below index the first alert.
  ASSERT_EQ(alerts_.lines().size(), 1u);
  EXPECT_TRUE(alerts_.lines()[0].starts_with(
      "The folder location you selected is not available.|The Quarn Sync folder location has been set by this "
      "computer's administrator."))
      << alerts_.lines()[0];
}

TEST_F(PaneWithSyncRootTest, AFolderThatHoldsAProductFolderIsRefusedAndTheOldCandidateStays) {
  make_folder_choice();
  FolderSettingsPanel& panel = form_->folder_settings_panel();
  const std::string old_candidate = (home_ / "Quarn Sync").string();
  EXPECT_EQ(panel.quarn_documents_path_label().text(), old_candidate);
  EXPECT_EQ(panel.select_folder_button().text(), "Change Folder...");
  EXPECT_EQ(panel.back_button().text(), "Back");
  EXPECT_EQ(panel.continue_button().text(), "Use This Folder");

  const fs::path taken = dir_.path() / "taken";
  // The user picks the parent and the product folder's name is appended to it. Picking "taken"
  // therefore means "taken/Quarn Sync", which exists already.
  fs::create_directories(taken / "Quarn Sync");
  // The answer must be waiting before the click that opens the dialog.
  ui_.answer_next_open_dialog({taken.string()});
  panel.select_folder_button().click();
  ui_.process_events();
  ASSERT_EQ(alerts_.lines().size(), 1u);
  EXPECT_EQ(alerts_.lines()[0],
            "Select another folder location.|Another folder named Quarn Sync already exists in the selected folder. "
            "Choose another location for Quarn Sync.|INFORMATIONAL|no owner");
  EXPECT_EQ(candidate(), old_candidate);
  EXPECT_EQ(panel.quarn_documents_path_label().text(), old_candidate);
  // A refused choice leaves no trace in the preferences either; the candidate read above is still
  // the default under the home folder.
  EXPECT_FALSE(get_preference(PreferenceKey::SYNC_DIRECTORY_CANDIDATE_PATH).text().has_value());

  // A free parent folder becomes the candidate at once, with the product folder inside it.
  const fs::path free = dir_.path() / "free";
  fs::create_directories(free);
  ui_.answer_next_open_dialog({free.string()});
  panel.select_folder_button().click();
  ui_.process_events();
  // Still the one alert from the refusal, so the second choice was accepted silently.
  EXPECT_EQ(alerts_.lines().size(), 1u);
  EXPECT_EQ(candidate(), (free / "Quarn Sync").string());
  EXPECT_EQ(panel.quarn_documents_path_label().text(), (free / "Quarn Sync").string());
  EXPECT_EQ(ui_.calls().end() != std::find(ui_.calls().begin(), ui_.calls().end(),
                                            "OpenDialog.show(1, " +
                                                std::string(WindowsFolderSettingsViewController::kDialogDescription) + ")"),
            true);
  // Nothing has been created at "free/Quarn Sync", so the check that Continue makes passes and the
  // next step is called.
  panel.continue_button().click();
  EXPECT_TRUE(log_.contains("next"));
}

TEST_F(PaneWithSyncRootTest, ACancelledDialogChangesNothing) {
  make_folder_choice();
  FolderSettingsPanel& panel = form_->folder_settings_panel();
  const std::string before = panel.quarn_documents_path_label().text();
  // An empty list of paths stands for a cancelled dialog.
  ui_.answer_next_open_dialog({});
  panel.select_folder_button().click();
  ui_.process_events();
  // Shows that the dialog did open, so the unchanged state below comes from the cancel and not
  // from an early refusal.
  EXPECT_EQ(ui_.open_dialogs_shown(), 1);
  EXPECT_TRUE(alerts_.lines().empty());
  EXPECT_EQ(panel.quarn_documents_path_label().text(), before);
  EXPECT_FALSE(get_preference(PreferenceKey::SYNC_DIRECTORY_CANDIDATE_PATH).text().has_value());
  panel.back_button().click();
  EXPECT_TRUE(log_.contains("previous"));
}

TEST_F(PaneWithSyncRootTest, ContinueChecksTheCandidateFirst) {
  make_folder_choice();
  // Something took the candidate's place since it was chosen.
  fs::create_directories(home_ / "Quarn Sync");
  form_->folder_settings_panel().continue_button().click();
  EXPECT_FALSE(log_.contains("next"));
  ASSERT_EQ(alerts_.lines().size(), 1u);
  EXPECT_TRUE(alerts_.lines()[0].find("already exists") != std::string::npos);
}

TEST_F(PaneWithSyncRootTest, TheFolderChoiceNeedsBothItsActions) {
  // The fourth argument is the step back and the fifth the step forward. Each line leaves one of
  // them empty, and the constructor must throw rather than wait for a click to find it missing.
  EXPECT_THROW(WindowsFolderSettingsViewController(*form_, ui_.dispatcher(), ui_, {}, [] {}), ValueError);
  EXPECT_THROW(WindowsFolderSettingsViewController(*form_, ui_.dispatcher(), ui_, [] {}, {}), ValueError);
}

}  // namespace
}  // namespace quarn::ui
