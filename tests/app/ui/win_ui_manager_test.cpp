// The UI manager over the UI port (the recording fake and Qt on the offscreen platform): the tray
// icon and menu following the status, the menu's commands, pane switches on the UI thread, the
// next instance's command line, and the quit sequence, also while a pane switch waits.
#include "app/ui/win_ui_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/sync_app_notification.h"
#include "app/ui/current_ui_toolkit.h"
#include "app/ui/desktop_alert_center.h"
#include "app/ui/modal_alert.h"
#include "recording_ui.h"
#include "support/configuration_fixture.h"
#include "pane_test_support.h"
#include "ui_manager_fakes.h"
#include "ui_test_support.h"
#include "util/sync_app_status_notification.h"

namespace quarn::ui {
namespace {

using Status = SyncAppStatusValue;
using testing::CallLog;
using testing::process_events_until;

// Searches by object name because the visible text changes with the status: the item "PAUSE" reads
// "Pause" or "Resume". It looks at the menu's own items only and gives null when none matches, so
// the tests that use the result directly need a name that exists.
NativeMenuItem* find_item(NativeMenu& menu, const std::string& name) {
  for (int i = 0; i < menu.item_count(); ++i) {
    if (menu.item(i).object_name() == name) return &menu.item(i);
  }
  return nullptr;
}

// Every test runs once per toolkit name. Apart from the toolkit, the manager gets fakes that write
// to log_, so the expectations read the same for both.
class WinUIManagerTest : public test_support::ConfigurationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  WinUIManagerTest() : toolkit_(testing::make_toolkit_under_test(GetParam())), app_(log_) {}
  ~WinUIManagerTest() override {
    // The manager goes first, while the app, the log and the toolkit it uses are still alive, and
    // the events it left queued run next. The shared alert center and the current toolkit belong
    // to the process, so they are cleared to keep the next test from reaching objects of this one.
    ui_.reset();
    toolkit().process_events();
    DesktopAlertCenter::reset_shared_instance();
    set_current_ui_toolkit(nullptr);
  }

  UiToolkit& toolkit() { return *toolkit_.toolkit; }

  // Replaces what would reach the desktop or stored preferences: folders, links and alerts become
  // log lines, preferences read as empty and writes are dropped. Must be called before run_ui(),
  // which uses ui_.
  WinUIManager& make(bool drive_mode = false) {
    UIManagerOptions options;
    options.drive_mode = drive_mode;
    options.without_shell_services = true;
    // A fixed path that need not exist; the drive mode test expects exactly this folder to be
    // opened.
    options.sync_directory = [] { return std::optional<std::string>("/home/ada/Quarn Sync"); };
    options.open_folder = [this](const std::string& folder) { log_.add("open_folder(" + folder + ")"); };
    options.open_url = [this](const std::string& url) { log_.add("open_url(" + url + ")"); };
    options.show_alert = [this](std::string_view, std::string_view title, std::string_view, Form*) {
      log_.add("alert(" + std::string(title) + ")");
      return std::string_view(AlertBoxButton::DefaultButton);
    };
    options.problem_files_source = [] { return std::make_shared<testing::ScriptedProblemFiles>(); };
    options.read_preference = [](PreferenceKey) { return std::string(); };
    options.write_preference = [](PreferenceKey, const std::string&) {};
    options.should_show_migrating_ui = [] { return false; };
    ui_ = std::make_unique<WinUIManager>(app_, toolkit(), std::move(options));
    return *ui_;
  }

  void run_ui(bool minimized = false) {
    ui_->run_ui([](const UserMessage&, const QuestionResult&) {}, oracle_, minimized);
    toolkit().process_events();
  }

  // Plays a status change as the app would announce it, then runs the events so that the tray and
  // menu are up to date on return.
  void post_status(std::string_view status) {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    // Set either way, so the flag is cleared for other statuses whatever the default detail holds.
    // SETUP gets no flag of its own.
    detail.set_flag(Status::LOGGED_OUT, status == Status::LOGGED_OUT);
    if (status != Status::SETUP && status != Status::LOGGED_OUT) detail.set_flag(status, true);
    // Changed before the notification goes out, so that code which asks the app while handling it
    // sees the same status.
    app_.status = status.data();
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
    toolkit().process_events();
  }

  testing::ToolkitUnderTest toolkit_;
  // Declared before app_, whose constructor takes it.
  CallLog log_;
  testing::FakeUIManagerApp app_;
  Oracle oracle_;
  std::unique_ptr<WinUIManager> ui_;
};

TEST_P(WinUIManagerTest, TheTrayShowsOneFramePerStatusAndTheMenuFollowsIt) {
  WinUIManager& ui = make();
  run_ui();
  MainForm& form = ui.main_form();
  NativeMenu& menu = form.tray_menu();
  ASSERT_EQ(menu.item_count(), 17);
  // No status has been posted yet: the tray starts offline, with the login item shown and the
  // pause item hidden.
  EXPECT_EQ(form.tray_icon().icon_name(), "toolbar_offline");
  EXPECT_TRUE(find_item(menu, "LOGIN")->visible());
  EXPECT_FALSE(find_item(menu, "PAUSE")->visible());
  // Several statuses share a frame: SCANNING looks like IN_PROGRESS, SETUP like COMPLETE, and
  // LOGGED_OUT like OFFLINE.
  const std::vector<std::pair<std::string_view, std::string>> frames = {
      {Status::COMPLETE, "toolbar_synced"}, {Status::IN_PROGRESS, "toolbar_syncing"},
      {Status::SCANNING, "toolbar_syncing"}, {Status::OFFLINE, "toolbar_offline"},
      {Status::PAUSED, "toolbar_paused"},   {Status::ERROR, "toolbar_alert"},
      {Status::SETUP, "toolbar_synced"},    {Status::LOGGED_OUT, "toolbar_offline"}};
  for (const auto& [status, frame] : frames) {
    post_status(status);
    EXPECT_EQ(form.tray_icon().icon_name(), frame) << status;
  }
  post_status(Status::PAUSED);
  // The reference is kept across the next status change, so the test also relies on the menu
  // updating its items in place instead of rebuilding them.
  NativeMenuItem& pause = *find_item(menu, "PAUSE");
  EXPECT_TRUE(pause.visible());
  EXPECT_EQ(pause.text(), "Resume");
  pause.click();
  EXPECT_TRUE(log_.contains("app.resume_sync"));
  post_status(Status::COMPLETE);
  EXPECT_EQ(pause.text(), "Pause");
  pause.click();
  EXPECT_TRUE(log_.contains("app.pause_sync"));
  // A change of the problem files refreshes the menu.
  ui.problem_files_changed(3);
  toolkit().process_events();
  EXPECT_TRUE(find_item(menu, "ALERT")->visible());
  EXPECT_EQ(find_item(menu, "ALERT")->text(), "Error Syncing 3 Files...");
}

TEST_P(WinUIManagerTest, ARefreshQueuedByAnotherThreadNeverBringsBackAnOlderState) {
  WinUIManager& ui = make();
  run_ui();
  post_status(Status::PAUSED);
  // A refresh from another thread while PAUSED (the progress timer's last one, say) waits in the UI
  // thread's queue while the status moves on.
  std::thread([&ui] { ui.problem_files_changed(0); }).join();
  post_status(Status::COMPLETE);
  toolkit().process_events();
  EXPECT_EQ(find_item(ui.main_form().tray_menu(), "PAUSE")->text(), "Pause");
  EXPECT_EQ(find_item(ui.main_form().tray_menu(), "SYNC_STATE")->text(), "Files Synced");
}

TEST_P(WinUIManagerTest, QuitFromTheMenuClosesTheWindowsAndShutsDownAndLaterPaneSwitchesDoNothing) {
  WinUIManager& ui = make();
  run_ui();
  post_status(Status::COMPLETE);
  find_item(ui.main_form().tray_menu(), "QUIT")->click();
  toolkit().process_events();
  EXPECT_EQ(app_.shutdowns.load(), 1);
  EXPECT_TRUE(ui.main_form().is_closed());
  EXPECT_TRUE(ui.main_form().problem_files_form().is_closed());
  // Once the quit has closed the form, a late switch must neither show it again nor fail.
  ui.transition_to_pane(PaneTypes::MainPane, false);
  toolkit().process_events();
  EXPECT_FALSE(ui.main_form().visible());
}

TEST_P(WinUIManagerTest, AShutdownRequestOnAWorkerWhileAPaneSwitchWaitsFinishes) {
  WinUIManager& ui = make();
  run_ui();
  // A pane switch queued for the UI thread by another thread, then a shutdown request on a worker:
  // its quit sequence closes the windows on the UI thread, behind the queued switch.
  std::thread([&ui] { ui.transition_to_pane(PaneTypes::MainPane, false); }).join();
  std::thread worker([&] { NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification()); });
  // This thread runs the UI events and is blocked in the join, so the notification must return
  // without waiting for the windows to close. If it waited, neither thread could go on.
  worker.join();
  // The shutdown and the closing are awaited separately, as the test assumes no order between
  // them. Each wait runs events for up to the default 20 seconds.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return app_.shutdowns.load() == 1; }));
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return ui.main_form().is_closed(); }));
  EXPECT_TRUE(ui.main_form().problem_files_form().is_closed());
  EXPECT_FALSE(ui.main_form().visible());
}

TEST_P(WinUIManagerTest, TheNextInstanceOpensTheItemsPageOrShowsTheWindowOfASignedInUser) {
  WinUIManager& ui = make();
  run_ui();
  ui.start_syncing();
  toolkit().process_events();
  ui.main_form().close();  // the user closes the window: it is only hidden
  toolkit().process_events();
  ASSERT_FALSE(ui.is_visible());
  // The file option leads to the item's page through the app, and the hidden window stays hidden.
  ui.handle_startup_again({"--open-file", "/home/ada/Quarn Sync/report.pdf"});
  ASSERT_TRUE(process_events_until(toolkit(), [&] {
    return log_.contains("app.view_on_quarn(/home/ada/Quarn Sync/report.pdf)");
  }));
  EXPECT_FALSE(ui.is_visible());
  // Signed out: nothing shows.
  app_.status = Status::LOGGED_OUT.data();
  // The same arguments are sent twice with only the status changed, so signing in is what decides
  // whether the window appears.
  ui.handle_startup_again({"--bogus"});
  toolkit().process_events();
  EXPECT_FALSE(ui.is_visible());
  app_.status = Status::COMPLETE.data();
  ui.handle_startup_again({"--bogus"});
  toolkit().process_events();
  EXPECT_TRUE(ui.is_visible());
  EXPECT_TRUE(ui.main_form().visible());
}

TEST_P(WinUIManagerTest, InTheDriveModeTheNextInstanceOpensTheFolderOfASignedInUser) {
  WinUIManager& ui = make(/*drive_mode=*/true);
  // Starts minimized, so a visible window at the end could only come from the second start.
  run_ui(true);
  app_.status = Status::COMPLETE.data();
  ui.handle_startup_again({});
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return log_.contains("open_folder(/home/ada/Quarn Sync)"); }));
  EXPECT_FALSE(ui.is_visible());
}

TEST_P(WinUIManagerTest, ClosingTheWindowOnTheFolderChoiceGoesBackToTheWelcomePaneAndKeepsItOpen) {
  WinUIManager& ui = make();
  run_ui();
  ui.start_welcome_tour();
  ui.customize_folder_settings();
  toolkit().process_events();
  ASSERT_TRUE(ui.main_form().folder_settings_panel().visible());
  ui.main_form().close();
  toolkit().process_events();
  // The close request was turned into a step back: the state returns to WELCOMING and the panes
  // swap, while the form itself stays open.
  EXPECT_EQ(ui.state(), UiManagerState::WELCOMING);
  EXPECT_FALSE(ui.main_form().is_closed());
  EXPECT_TRUE(ui.main_form().welcome_view_user_control().visible());
  EXPECT_FALSE(ui.main_form().folder_settings_panel().visible());
  // On the main pane the window is only hidden.
  ui.start_syncing();
  toolkit().process_events();
  ASSERT_TRUE(ui.main_form().visible());
  ui.main_form().close();
  toolkit().process_events();
  // Hidden and closed are different states: a hidden form can be shown again, while a closed one
  // marks the end of the quit sequence.
  EXPECT_FALSE(ui.main_form().is_closed());
  EXPECT_FALSE(ui.is_visible());
}

// "Qt" must be spelled exactly like this, because make_toolkit_under_test() gives the recording
// fake for every other name.
INSTANTIATE_TEST_SUITE_P(Toolkits, WinUIManagerTest, ::testing::Values("RecordingUi", "Qt"));

}  // namespace
}  // namespace quarn::ui
