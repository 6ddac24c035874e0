// The main window's controller over the UI port (the recording fake and Qt on the offscreen
// platform): the Status tab's texts, the tool bar's tabs, the close box that only hides the window,
// the session's end that closes it, the pause toggle, the Settings tab's user and folder, the
// end-of-life banner and the Help tab's pages.
#include "app/ui/main_view_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "app/ui/eol_notice.h"
#include "conf/configuration.h"
#include "pane_test_support.h"
#include "support/configuration_fixture.h"
#include "ui_manager_fakes.h"
#include "ui_test_support.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

using Status = SyncAppStatusValue;

// Adds nothing to its base. It is kept apart from the parameterized fixture below because these
// cases call a free function and need no toolkit, so they run once instead of once per toolkit.
class StatusTextsTest : public test_support::ConfigurationTest {};

// Drives compute_status_texts directly with every input passed in, the current time included, so
// each expected text is exact and no window or clock takes part.
TEST_F(StatusTextsTest, EachStatusShowsItsMessageAndLines) {
  // Several statuses show the program's name as their headline, so the expectation takes it from
  // the same configuration instead of spelling it out.
  const std::string app_name = Configuration::get_shared_instance().get_string("client.app_name");
  // One row of the table: the inputs, then the three texts expected. last_synced is the time
  // remembered before the call, while stored is the time that the result asks its caller to
  // remember.
  struct Case {
    std::string_view status;
    std::int64_t files;
    bool migrating;
    std::optional<std::string> last_synced;
    StatusTexts expected;
    // No value means that the caller must leave the remembered time as it is.
    std::optional<std::string> stored;
  };
  // The less obvious rows: COMPLETE ignores the remembered 9:41AM and both shows and stores the
  // current 1:00PM. While migrating it still stores 1:00PM, although the line shows the migration
  // text instead. Migrating replaces the headline for PAUSED but changes nothing for SCANNING.
  // OFFLINE with 3 files shows no count, and IN_PROGRESS shows one only above zero, with "file" in
  // the singular for 1.
  const Case cases[] = {
      {Status::IN_PROGRESS, 0, false, std::nullopt, {"Syncing", "", ""}, std::nullopt},
      {Status::IN_PROGRESS, 1, false, std::nullopt, {"Syncing", "1 file remaining", "About 2 minutes left"}, std::nullopt},
      {Status::IN_PROGRESS, 7, false, std::nullopt, {"Syncing", "7 files remaining", "About 2 minutes left"}, std::nullopt},
      {Status::OFFLINE, 3, false, std::nullopt, {"Not Connected", "", ""}, std::nullopt},
      {Status::OFFLINE, 0, false, "9:41AM, Mar 02", {"Not Connected", "Last synced: 9:41AM, Mar 02", ""}, std::nullopt},
      {Status::COMPLETE, 0, false, "9:41AM, Mar 02", {"Synced", "Last synced: 1:00PM, Apr 20", ""}, "1:00PM, Apr 20"},
      {Status::COMPLETE, 0, true, std::nullopt, {"Migrating", "This may take a few minutes...", ""}, "1:00PM, Apr 20"},
      {Status::SCANNING, 0, false, std::nullopt, {"Scanning", "", ""}, std::nullopt},
      {Status::SCANNING, 0, true, std::nullopt, {"Scanning", "", ""}, std::nullopt},
      {Status::PAUSED, 4, false, std::nullopt, {app_name, "Sync is paused", ""}, std::nullopt},
      {Status::LOGGED_OUT, 0, false, std::nullopt, {app_name, "", ""}, std::nullopt},
      {Status::SETUP, 0, false, std::nullopt, {app_name, "", ""}, std::nullopt},
      {Status::ERROR, 0, false, std::nullopt, {app_name, "", ""}, std::nullopt},
      {Status::PAUSED, 0, true, std::nullopt, {"Migrating", "Sync is paused", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts again at zero for each row, so the last check counts the calls of this row alone.
    int time_asked = 0;
    // The remaining time is handed over as a callable, not as a text, which lets the function skip
    // the work when no line needs it. The lambda counts its calls to prove that.
    const StatusTextResult result = compute_status_texts({.status = c.status,
                                                          .files_in_process = c.files,
                                                          .formatted_time_remaining =
                                                              [&] {
                                                                ++time_asked;
                                                                return std::string("About 2 minutes left");
                                                              },
                                                          .migrating_ui = c.migrating,
                                                          .last_synced_time = c.last_synced,
                                                          .now = "1:00PM, Apr 20"});
    // The expectations below don't stop the loop, so a failure has to name the row it came from.
    SCOPED_TRACE(::testing::Message() << c.status << " files=" << c.files << " migrating=" << c.migrating);
    EXPECT_EQ(result.texts, c.expected);
    EXPECT_EQ(result.store_last_synced_time, c.stored);
    // The time remaining is worked out only while files sync.
    EXPECT_EQ(time_asked, c.status == Status::IN_PROGRESS && c.files > 0 ? 1 : 0);
  }
}

// Each test runs once per toolkit name given at the end of the file. The callbacks given to the
// controller read this fixture's fields whenever they are called, so a test changes a field and
// then prompts the controller, by a refresh, a click or a notification, to see the effect.
class MainViewControllerTest : public test_support::ConfigurationTest,
                               public ::testing::WithParamInterface<std::string> {
 protected:
  // The form comes from the toolkit, so the toolkit has to exist first; the order of the members
  // below ensures it.
  MainViewControllerTest() : toolkit_(testing::make_toolkit_under_test(GetParam())) {
    form_ = toolkit().create_main_form({});
  }
  // Members are destroyed in reverse order, so log_ and preferences_ would go before view_, whose
  // callbacks use them. Dropping the view first avoids that, and the events still queued are then
  // processed while the form and the toolkit are alive.
  ~MainViewControllerTest() override {
    view_.reset();
    toolkit().process_events();
  }

  UiToolkit& toolkit() { return *toolkit_.toolkit; }

  // Builds the controller on request and not in the constructor, so that a test can fill
  // preferences_ or the other fields before the controller first reads them. The reference is
  // valid until view_ is replaced or reset.
  WindowsMainViewController& make() {
    // The lambdas capture the fixture and not copies of its values, so later changes to
    // logged_in_, status_ or files_ are seen at the next call. The tab actions only write to log_:
    // nothing is really paused, logged out or opened.
    MainViewCallbacks callbacks{
        .is_logged_in = [this] { return logged_in_; },
        .window_should_close = [this] { return may_close_; },
        .current_status = [this] { return status_; },
        .number_of_files_in_process = [this] { return files_; },
        .formatted_time_remaining = [] { return std::string("About a minute left"); },
        .should_show_migrating_ui = [] { return false; },
        .now_text = [] { return std::string("1:00PM, Apr 20"); },
        .tabs = MainViewTabCallbacks{
            .handle_pause = [this] { log_.add("pause"); },
            .handle_resume = [this] { log_.add("resume"); },
            .handle_logout = [this] { log_.add("logout"); },
            .handle_open_folder = [this] { log_.add("open_folder"); },
            .handle_send_logs = [this] { log_.add("send_logs"); },
            .open_url = [this](const std::string& url) { log_.add("open_url(" + url + ")"); },
            .read_preference = [this](PreferenceKey key) { return preferences_[key]; },
            .write_preference = [this](PreferenceKey key, const std::string& value) { preferences_[key] = value; },
            .version_text = [] { return std::string("4.0.7"); }}};
    view_ = std::make_unique<WindowsMainViewController>(*form_, toolkit().dispatcher(), std::move(callbacks));
    // Lets work that was posted during construction finish before the test looks at the form.
    toolkit().process_events();
    return *view_;
  }

  // The main pane shown in a visible window, as the UI manager's switch to it leaves it.
  void show_main_pane() {
    // Needs make() to have been called, since view_ is null until then.
    view_->enable(true);
    view_->set_window_visibility(true);
    view_->show_or_hide_all_elements(true);
    toolkit().process_events();
  }

  // Declared first so that it is destroyed last, after the form and the view built on it.
  testing::ToolkitUnderTest toolkit_;
  std::unique_ptr<MainForm> form_;
  std::unique_ptr<WindowsMainViewController> view_;
  testing::CallLog log_;
  bool logged_in_ = true;
  // The answer to window_should_close. True lets an ordinary close hide the window; false keeps it
  // on screen.
  bool may_close_ = true;
  // Owns no text, so assign it only the status constants, never a temporary string.
  std::string_view status_ = Status::SETUP;
  std::int64_t files_ = 0;
  // The read callback uses operator[], so a preference that was never written reads as an empty
  // string.
  std::map<PreferenceKey, std::string> preferences_;
};

// Follows the last synced time through a full round: COMPLETE writes it to preferences_ through
// the callback, and OFFLINE then shows that same time.
TEST_P(MainViewControllerTest, RefreshShowsTheStatusTextsAndStoresTheLastSyncedTime) {
  WindowsMainViewController& view = make();
  status_ = Status::IN_PROGRESS;
  files_ = 3;
  view.refresh();
  toolkit().process_events();
  StatusPane& pane = form_->status_pane();
  EXPECT_EQ(pane.current_status_label().text(), "Syncing");
  EXPECT_EQ(pane.current_status_description_line_one().text(), "3 files remaining");
  EXPECT_EQ(pane.current_status_description_line_two().text(), "About a minute left");
  // files_ is still 3 here, yet COMPLETE must show the synced time and no file count.
  status_ = Status::COMPLETE;
  view.refresh();
  toolkit().process_events();
  EXPECT_EQ(pane.current_status_label().text(), "Synced");
  EXPECT_EQ(pane.current_status_description_line_one().text(), "Last synced: 1:00PM, Apr 20");
  EXPECT_EQ(pane.current_status_description_line_two().text(), "");
  EXPECT_EQ(preferences_[PreferenceKey::LAST_SYNCED_TIME], "1:00PM, Apr 20");
  status_ = Status::OFFLINE;
  view.refresh();
  toolkit().process_events();
  EXPECT_EQ(pane.current_status_label().text(), "Not Connected");
  EXPECT_EQ(pane.current_status_description_line_one().text(), "Last synced: 1:00PM, Apr 20");
}

TEST_P(MainViewControllerTest, TheCloseBoxOnlyHidesTheWindowAndTheSessionsEndClosesIt) {
  WindowsMainViewController& view = make();
  show_main_pane();
  ASSERT_TRUE(form_->visible());
  // A close without a reason stands for the user's close box. The form must survive it, hidden,
  // with its controller still usable.
  form_->close();
  toolkit().process_events();
  EXPECT_FALSE(form_->is_closed());
  EXPECT_FALSE(form_->visible());
  EXPECT_FALSE(view.is_window_visible());
  EXPECT_TRUE(view.is_host_available());
  // Where the UI manager keeps the window open (an invalid folder on the welcome pane), it stays.
  view.activate_and_show();
  toolkit().process_events();
  ASSERT_TRUE(form_->visible());
  may_close_ = false;
  form_->close();
  toolkit().process_events();
  EXPECT_TRUE(form_->visible());
  EXPECT_TRUE(view.is_window_visible());
  // The end of the session closes it for good, whatever the UI manager says.
  form_->close(CloseReason::WINDOWS_SHUTDOWN);
  toolkit().process_events();
  EXPECT_TRUE(form_->is_closed());
  EXPECT_FALSE(view.is_host_available());
  EXPECT_EQ(view.get_main_view(), nullptr);
  // After the final close both calls must be harmless: neither may throw or bring the form back.
  view.activate_and_show();
  view.close_window();
  toolkit().process_events();
  EXPECT_FALSE(form_->visible());
}

TEST_P(MainViewControllerTest, BringingTheWindowForwardNeedsASignedInUser) {
  WindowsMainViewController& view = make();
  logged_in_ = false;
  view.activate_and_show();
  toolkit().process_events();
  EXPECT_FALSE(form_->visible());
  logged_in_ = true;
  // Minimized first, so the test can tell restoring the window from merely making it visible.
  form_->set_window_state(FormWindowState::MINIMIZED);
  view.activate_and_show();
  toolkit().process_events();
  EXPECT_TRUE(form_->visible());
  EXPECT_EQ(form_->window_state(), FormWindowState::NORMAL);
  EXPECT_TRUE(view.is_window_visible());
}

TEST_P(MainViewControllerTest, TheToolBarsButtonsShowOneTabAndMoveTheNotch) {
  WindowsMainViewController& view = make();
  // Before the main pane is shown no tab shows (the welcome pane may be in its place).
  EXPECT_FALSE(form_->status_pane().visible());
  show_main_pane();
  // The expected positions are asked of the form, so the test doesn't depend on the layout of
  // either toolkit.
  const MainForm::NotchLocations notches = form_->notch_locations();
  EXPECT_TRUE(form_->status_pane().visible());
  EXPECT_FALSE(form_->settings_pane().visible());
  EXPECT_TRUE(form_->status_button().is_active());
  EXPECT_EQ(form_->toolbar_nib().location().x, notches.status_tab);
  EXPECT_TRUE(form_->top_toolstrip().visible());

  form_->settings_button().click();
  toolkit().process_events();
  EXPECT_EQ(view.active_tab(), MainViewTabItems::Settings);
  EXPECT_TRUE(form_->settings_pane().visible());
  EXPECT_FALSE(form_->status_pane().visible());
  EXPECT_FALSE(form_->help_pane().visible());
  EXPECT_TRUE(form_->settings_button().is_active());
  EXPECT_FALSE(form_->status_button().is_active());
  EXPECT_EQ(form_->toolbar_nib().location().x, notches.settings_tab);

  form_->help_button().click();
  form_->help_button().click();  // the active tab's button: nothing more
  toolkit().process_events();
  EXPECT_TRUE(form_->help_pane().visible());
  EXPECT_FALSE(form_->settings_pane().visible());
  EXPECT_EQ(form_->toolbar_nib().location().x, notches.help_tab);

  // The welcome pane takes the window: the tabs and the tool bar go, and come back on the help tab.
  view.show_or_hide_all_elements(false);
  toolkit().process_events();
  EXPECT_FALSE(form_->help_pane().visible());
  EXPECT_FALSE(form_->top_toolstrip().visible());
  view.show_or_hide_all_elements(true);
  toolkit().process_events();
  EXPECT_TRUE(form_->help_pane().visible());
  EXPECT_FALSE(form_->status_pane().visible());
  // The tab can also be changed from code, without a click on its button.
  view.switch_to_status_tab();
  toolkit().process_events();
  EXPECT_TRUE(form_->status_pane().visible());
  // 3 names no tab. The exception has to leave the call itself, not a task posted for later.
  EXPECT_THROW(view.switch_tab(3), ValueError);
}

TEST_P(MainViewControllerTest, ThePauseToggleFollowsTheStatusAndPausesOrResumes) {
  // The returned reference isn't needed: the test works through the form and the notification
  // center.
  make();
  show_main_pane();
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  detail.set_flag(Status::LOGGED_OUT, false);
  detail.set_flag(Status::COMPLETE, true);
  // status_ stays SETUP throughout this test, so the toggle can only have learned the status from
  // the notification.
  NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, Status::COMPLETE));
  toolkit().process_events();
  ToggleButton& toggle = form_->status_pane().pause_resume_toggle_button();
  EXPECT_TRUE(toggle.is_toggled_on());
  toggle.click();
  toolkit().process_events();
  EXPECT_TRUE(log_.contains("pause"));
  // The pause callback merely logged the click, so the test announces the paused state itself.
  // COMPLETE remains set in the detail, and the toggle must still go off.
  detail.set_flag(Status::PAUSED, true);
  NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, Status::PAUSED));
  toolkit().process_events();
  EXPECT_FALSE(toggle.is_toggled_on());
  toggle.click();
  toolkit().process_events();
  EXPECT_TRUE(log_.contains("resume"));
}

TEST_P(MainViewControllerTest, TheSettingsTabShowsTheUserAndTheFolderAndFollowsTheirChanges) {
  // Set before make(), so the pane's first fill already finds a display name but no login name.
  preferences_[PreferenceKey::DISPLAY_USER_NAME] = "Ada Lovelace";
  make();
  show_main_pane();
  SettingsPane& pane = form_->settings_pane();
  EXPECT_EQ(pane.version_label().text(), "Version 4.0.7");
  EXPECT_EQ(pane.logout_button().text(), "Log Out");
  EXPECT_EQ(pane.open_folder_button().text(), "Open Folder");
  // A display name without a login name leaves the user labels as they were; no folder, no button.
  EXPECT_EQ(pane.username_label().text(), "");
  EXPECT_FALSE(pane.open_folder_button().enabled());

  // Writing to the map notifies nobody. Only the folder's change is announced below, yet the user
  // labels must update too, so that one notification has to make the pane read the user's names
  // again.
  preferences_[PreferenceKey::LOGIN_NAME] = "ada@example.com";
  preferences_[PreferenceKey::SYNC_DIRECTORY_PATH] = "/home/ada/Quarn Sync";
  NotificationCenter::get_shared_instance().notify(
      PreferenceChangedNotification(PreferenceKey::SYNC_DIRECTORY_PATH, PreferenceValue(std::string("/home/ada/Quarn Sync"))));
  toolkit().process_events();
  EXPECT_EQ(pane.username_label().text(), "Ada Lovelace");
  EXPECT_EQ(pane.user_email_label().text(), "ada@example.com");
  EXPECT_EQ(pane.quarn_documents_path_label().text(), "/home/ada/Quarn Sync");
  EXPECT_TRUE(pane.open_folder_button().enabled());

  form_->settings_button().click();
  toolkit().process_events();
  pane.open_folder_button().click();
  pane.logout_button().click();
  form_->help_button().click();
  toolkit().process_events();
  // No events are processed between these three clicks and the checks, so their callbacks have to
  // run within click() itself.
  form_->help_pane().send_logs_button().click();
  form_->help_pane().get_help_button().click();
  form_->help_pane().learn_more_button().click();
  const Configuration& config = Configuration::get_shared_instance();
  EXPECT_TRUE(log_.contains("open_folder"));
  EXPECT_TRUE(log_.contains("logout"));
  EXPECT_TRUE(log_.contains("send_logs"));
  EXPECT_TRUE(log_.contains("open_url(" + config.get_string("contact.url.knowledgebase") + ")"));
  EXPECT_TRUE(log_.contains("open_url(" + config.get_string("contact.url.tips_and_tricks") + ")"));
  EXPECT_EQ(form_->help_pane().version_label().text(), "Version 4.0.7");
}

// Goes through the banner's kinds on one form, so each call must also replace what the previous
// kind left: the text, the linked words and the page they open.
TEST_P(MainViewControllerTest, TheEndOfLifeBannerShowsItsLinkedWordsAndOpensTheirPage) {
  WindowsMainViewController& view = make();
  show_main_pane();
  Control& panel = form_->status_pane().sync_eol_message_table_layout_panel();
  LinkLabel& link = form_->status_pane().sync_eol_message_link_label();
  EXPECT_FALSE(panel.visible());
  view.set_sync_eol_message_in_status_pane(EOLNotificationType::UPCOMING);
  toolkit().process_events();
  EXPECT_TRUE(panel.visible());
  // The link area is a start and a length: "Read the announcement" has 21 characters, from index
  // 46 to 66. Rewording the sentence before it moves the start, and both numbers here must follow.
  EXPECT_EQ(link.text().substr(46, 21), "Read the announcement");
  EXPECT_EQ(link.link_area(), (LinkLabel::LinkArea{46, 21}));
  link.click_link();
  EXPECT_TRUE(log_.contains("open_url(" + Configuration::get_shared_instance().get_string("contact.url.sync_eol") + ")"));
  EXPECT_TRUE(link.link_visited());
  view.set_sync_eol_message_in_status_pane(EOLNotificationType::URGENT_ACTION_REQUIRED);
  toolkit().process_events();
  // The same check for the urgent text: 22 characters from index 27 to 48.
  EXPECT_EQ(link.text().substr(27, 22), "Migrate to Quarn Drive");
  link.click_link();
  EXPECT_TRUE(log_.contains(
      "open_url(" + Configuration::get_shared_instance().get_string("contact.url.quarn_drive_installation") + ")"));
  view.set_sync_eol_message_in_status_pane(EOLNotificationType::NONE);
  toolkit().process_events();
  EXPECT_FALSE(panel.visible());
}

// Each name reaches make_toolkit_under_test through GetParam(), so a name added here must be one
// that function knows.
INSTANTIATE_TEST_SUITE_P(Toolkits, MainViewControllerTest, ::testing::Values("RecordingUi", "Qt"));

}  // namespace
}  // namespace quarn::ui
