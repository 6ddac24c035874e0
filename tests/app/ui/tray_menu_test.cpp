// The notification-area menu's states: which items each status shows in each mode, their titles,
// their enabling and what they do, with the problem-file count and the progress of the moment.
#include "app/ui/tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/configuration_fixture.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

using Ids = TrayMenuStateIdentifiers;
using Status = SyncAppStatusValue;

// Checks the tray menu against a fake data source and a delegate that records its calls. A test
// sets the source's fields, asks TrayMenuStates for the menu of a status, and reads the items'
// visibility and titles or runs their actions. The items read the source when they are asked, not
// when the menu is built, so a field changed later shows through a menu already held. Source and
// delegate are passed to the menu code by reference and live in the fixture, which outlasts the
// menus made in each test.
struct FakeSource final : ITrayMenuControllerDataSource {
  std::string_view status = Status::COMPLETE;
  std::int64_t files = 0;
  std::optional<double> seconds;
  std::int64_t problems = 0;
  std::string_view current_sync_app_status() override { return status; }
  std::string current_error_message() override { return ""; }
  std::int64_t number_of_files_in_process() override { return files; }
  std::optional<double> time_remaining_to_sync() override { return seconds; }
  // The text is fixed and independent of `seconds`, so the tests can tell the title of the time
  // line apart from the decision to show it.
  std::string formatted_time_remaining_to_sync() override { return "About 5 Minutes Remaining"; }
  std::int64_t number_of_problem_files() override { return problems; }
};

// Calls are kept in the order made, so one comparison checks both which operation an item runs and
// that nothing else was called.
struct RecordingDelegate final : ITrayMenuControllerDelegate {
  std::vector<std::string> calls;
  void handle_pause() override { calls.push_back("pause"); }
  void handle_resume() override { calls.push_back("resume"); }
  void handle_quit() override { calls.push_back("quit"); }
  void handle_logout() override { calls.push_back("logout"); }
  void handle_send_logs() override { calls.push_back("send_logs"); }
  void handle_show_problem_files() override { calls.push_back("show_problem_files"); }
  void handle_login() override { calls.push_back("login"); }
  void handle_quarn_support() override { calls.push_back("support"); }
  void handle_open_folder() override { calls.push_back("open_folder"); }
  void handle_open_site() override { calls.push_back("open_site"); }
  void handle_preferences() override { calls.push_back("preferences"); }
};

// Keeps the menu's order and skips hidden items, so comparing the result checks order as well as
// visibility.
std::vector<std::string> visible(const Menu& menu) {
  std::vector<std::string> shown;
  for (const auto& item : menu.items()) {
    if (!item->hidden()) shown.push_back(item->identifier());
  }
  return shown;
}

// The identifier must be in the menu, because the result of find is dereferenced unchecked. An
// item of another type makes the reference cast throw std::bad_cast, which fails the test. The
// returned reference points into the menu and must not outlive it.
const StandardMenuItem& standard(const Menu& menu, std::string_view id) {
  return dynamic_cast<const StandardMenuItem&>(*menu.find(id));
}

class TrayMenuTest : public test_support::ConfigurationTest {
 protected:
  FakeSource source;
  RecordingDelegate delegate;
};

TEST_F(TrayMenuTest, TheFullMenuHasSeventeenHiddenItemsInOrder) {
  const auto menu = make_tray_menu_state(delegate);
  std::vector<std::string> ids;
  for (const auto& item : menu->items()) {
    ids.push_back(item->identifier());
    EXPECT_TRUE(item->hidden()) << item->identifier();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"LOGIN", "SYNC_STATE", "REMAINING", "ALERT", "PRE_PAUSE", "PAUSE",
                                           "PRE_OPEN", "OPEN_FOLDER", "OPEN_SITE", "PRE_PREFERENCES", "PREFERENCES",
                                           "HELP", "SEND_LOGS", "PRE_QUIT", "QUIT", "LOGOUT", "APP_VERSION"}));
  EXPECT_EQ(menu->find(Ids::LOGIN)->title(), "Log in to Quarn Sync");
  EXPECT_EQ(menu->find(Ids::OPEN_FOLDER)->title(), "Open Quarn Sync Folder");
  EXPECT_EQ(menu->find(Ids::PREFERENCES)->title(), "Preferences\u2026");
  EXPECT_EQ(menu->find(Ids::PRE_QUIT)->title(), "---");
  // The sync state and the version are lines to read, so they cannot be chosen.
  EXPECT_FALSE(standard(*menu, Ids::SYNC_STATE).enabled());
  EXPECT_FALSE(standard(*menu, Ids::APP_VERSION).enabled());
  EXPECT_THAT(menu->find(Ids::APP_VERSION)->title(), ::testing::StartsWith("Quarn Sync 4.0."));
  const auto& help = standard(*menu, Ids::HELP);
  // Stops the test here if there is no submenu, since the next lines dereference it.
  ASSERT_TRUE(help.submenu());
  EXPECT_EQ((*help.submenu())[0]->title(), "Quarn Support");
  EXPECT_EQ((*help.submenu())[1]->title(), "Send Logs to Support");

  // Every item calls its own operation of the delegate.
  for (const auto& item : menu->items()) {
    // The pointer cast yields null for items of another type, and these are skipped along with
    // items that have no action.
    if (const auto* s = dynamic_cast<const StandardMenuItem*>(item.get()); s && s->action()) s->action()();
  }
  // In the help submenu the cast is to a reference and the action is called unchecked: each item
  // there has to be a standard item with an action.
  for (const auto& item : help.submenu()->items()) dynamic_cast<const StandardMenuItem&>(*item).action()();
  // The first nine calls follow the order of the main menu and the last two that of the help
  // submenu. "send_logs" appears twice because both menus offer it.
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"login", "show_problem_files", "pause", "open_folder",
                                                      "open_site", "preferences", "send_logs", "quit", "logout",
                                                      "support", "send_logs"}));
}

TEST_F(TrayMenuTest, EachStatusShowsItsItemsPerModeAndProblemCount) {
  const std::vector<std::string> syncing = {"PRE_PAUSE", "PAUSE", "PRE_OPEN", "OPEN_FOLDER", "OPEN_SITE",
                                            "PRE_PREFERENCES", "PREFERENCES", "PRE_QUIT", "QUIT"};
  // Takes the head by value so that it can grow in place: with({"ALERT"}, syncing) gives ten
  // identifiers, "ALERT" and then the nine of `syncing`.
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    bool drive_mode;
    std::string_view status;
    std::int64_t problems;
    std::vector<std::string> visible;
    std::string sync_state_title;  // empty: not checked
  };
  // Drive mode has neither a sync state line nor a pause item, so the signed-in statuses share
  // this list and differ only by a leading "ALERT".
  const std::vector<std::string> drive_signed_in = {"OPEN_FOLDER", "SEND_LOGS", "PRE_QUIT", "QUIT", "LOGOUT",
                                                    "APP_VERSION"};
  // In mirror mode the error line replaces the sync state only for COMPLETE with a positive count:
  // 1 swaps them, 0 and -1 do not, and SCANNING or PAUSED with 2 keep the sync state. In drive
  // mode the error line is added in front for the signed-in statuses, SETUP included, but not for
  // LOGGED_OUT even with 3 problem files.
  const std::vector<Case> cases = {
      {false, Status::LOGGED_OUT, 0, {"LOGIN", "PRE_PREFERENCES", "HELP", "PRE_QUIT", "QUIT"}, ""},
      {false, Status::LOGGED_OUT, 4, {"LOGIN", "PRE_PREFERENCES", "HELP", "PRE_QUIT", "QUIT"}, ""},
      {false, Status::COMPLETE, 0, with({"SYNC_STATE"}, syncing), "Files Synced"},
      {false, Status::COMPLETE, 1, with({"ALERT"}, syncing), "Files Synced"},  // the error line stands for it
      {false, Status::COMPLETE, -1, with({"SYNC_STATE"}, syncing), "Files Synced"},
      {false, Status::SCANNING, 2, with({"SYNC_STATE"}, syncing), "Scanning Files"},
      {false, Status::PAUSED, 2, with({"SYNC_STATE"}, syncing), "Paused"},
      {false, Status::OFFLINE, 0, with({"SYNC_STATE"}, syncing), "Not Connected"},
      {false, Status::ERROR, 0, with({"SYNC_STATE"}, syncing), ""},
      {false, Status::SETUP, 3, {"HELP", "PRE_QUIT", "QUIT"}, ""},
      {true, Status::LOGGED_OUT, 3, {"SEND_LOGS", "PRE_QUIT", "QUIT", "APP_VERSION"}, ""},
      {true, Status::COMPLETE, 0, drive_signed_in, ""},
      {true, Status::IN_PROGRESS, 2, with({"ALERT"}, drive_signed_in), ""},
      {true, Status::PAUSED, 0, drive_signed_in, ""},
      {true, Status::SETUP, 1, with({"ALERT"}, drive_signed_in), ""},
  };
  for (const bool drive_mode : {false, true}) {
    // One object serves all cases of its mode, so COMPLETE is asked for with 0, 1 and then -1
    // problem files. A visibility left over from the case before would show up as a wrong list.
    TrayMenuStates states(source, delegate, drive_mode);
    for (const Case& c : cases) {
      // The table holds both modes; rows of the other one wait for their own pass.
      if (c.drive_mode != drive_mode) continue;
      SCOPED_TRACE(std::string(c.status) + (drive_mode ? " drive" : " mirror") + " problems " +
                   std::to_string(c.problems));
      source.status = c.status;
      source.problems = c.problems;
      const Menu& menu = states.menu_state_for(c.status);
      EXPECT_EQ(visible(menu), c.visible);
      if (!c.sync_state_title.empty()) {
        // The title is checked even where the line is hidden: COMPLETE with one problem file shows
        // "ALERT", yet the sync state still reads "Files Synced".
        EXPECT_EQ(menu.find(Ids::SYNC_STATE)->title(), c.sync_state_title);
      }
    }
  }
}

TEST_F(TrayMenuTest, TheErrorLineCountsTheProblemFilesInTheTitleOfTheMode) {
  TrayMenuStates mirror(source, delegate, false);
  TrayMenuStates drive(source, delegate, true);
  for (const auto& [count, mirror_title, drive_title] :
       std::vector<std::tuple<int, std::string, std::string>>{{1, "Error Syncing 1 File...", "Error updating 1 File..."},
                                                              {3, "Error Syncing 3 Files...", "Error updating 3 Files..."}}) {
    // Both modes read the same source, so one count drives both titles; 1 takes "File" and 3 takes
    // "Files".
    source.problems = count;
    EXPECT_EQ(mirror.menu_state_for(Status::COMPLETE).find(Ids::ALERT)->title(), mirror_title);
    EXPECT_EQ(drive.menu_state_for(Status::COMPLETE).find(Ids::ALERT)->title(), drive_title);
  }
}

TEST_F(TrayMenuTest, InProgressShowsTheFileCountAndTheTimeLineOnlyWithAWholeSecondAndFilesLeft) {
  TrayMenuStates states(source, delegate, false);
  // Fetched once, before the loop changes the source. The checks below pass only if the items work
  // out title and visibility anew each time.
  const Menu& menu = states.menu_state_for(Status::IN_PROGRESS);
  struct Case {
    std::int64_t files;
    std::optional<double> seconds;
    bool time_line_shown;
    std::string sync_state;
  };
  // The time line needs files left and, where there is an estimate, at least one second: 0.4 hides
  // it and 1.0 is the first value here that shows it. A missing estimate with 5 files still shows
  // it, while 300 seconds with 0 files does not. With no files the title also drops the count and
  // reads "Syncing".
  for (const Case& c : std::vector<Case>{{1, 0.4, false, "Syncing 1 File"},
                                         {5, std::nullopt, true, "Syncing 5 Files"},
                                         {5, 300, true, "Syncing 5 Files"},
                                         {0, 300, false, "Syncing"},
                                         {2, 1.0, true, "Syncing 2 Files"}}) {
    source.files = c.files;
    source.seconds = c.seconds;
    SCOPED_TRACE(c.sync_state);
    EXPECT_EQ(menu.find(Ids::SYNC_STATE)->title(), c.sync_state);
    EXPECT_EQ(!menu.find(Ids::REMAINING)->hidden(), c.time_line_shown);
    // Holds for the hidden rows too: hiding the line does not blank its title.
    EXPECT_EQ(menu.find(Ids::REMAINING)->title(), "About 5 Minutes Remaining");
  }
}

TEST_F(TrayMenuTest, PausedOffersResumeAndTheOtherStatesPause) {
  TrayMenuStates states(source, delegate, false);
  // The identifier stays PAUSE in both states; only the title and the action change, so code that
  // looks the item up need not know the status.
  const auto& paused = standard(states.menu_state_for(Status::PAUSED), Ids::PAUSE);
  EXPECT_EQ(paused.title(), "Resume");
  paused.action()();
  // Asked for after the paused menu, so this also shows that "Resume" does not stick to the item
  // of another state.
  const auto& complete = standard(states.menu_state_for(Status::COMPLETE), Ids::PAUSE);
  EXPECT_EQ(complete.title(), "Pause");
  complete.action()();
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"resume", "pause"}));
}

TEST_F(TrayMenuTest, AStatusWithoutAMenuStateIsRefused) {
  TrayMenuStates states(source, delegate, false);
  // An unknown status throws and does not fall back to an empty or default menu.
  EXPECT_THROW(states.menu_state_for("RUNNING"), std::invalid_argument);
}

}  // namespace
}  // namespace quarn::ui
