// The problem-files window over the UI port (the recording fake and Qt on the offscreen platform):
// the new-problem notification only for rows not listed before and never for the dependency toggle,
// the titles per mode and count, the retry button while the list is being determined, the
// tooltips and help links of the grid, and the close box that only hides the window.
#include "app/ui/problem_files_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/ui/eol_dialog.h"
#include "app/ui/eol_notice.h"
#include "app/ui/ui_notifications.h"
#include "conf/configuration.h"
#include "pane_test_support.h"
#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "support/notification_recorder.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/monitor/logical_item_shadow.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "ui_manager_fakes.h"
#include "ui_test_support.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

using Status = SyncAppStatusValue;
using testing::process_events_until;

// The origin is fixed to "Local", so two problems built from the same arguments compare equal. The
// tests rely on this when they compare whole lists.
ProblemTuple problem(std::string path, std::string_view reason, std::int64_t timestamp) {
  return {std::move(path), std::string(reason), timestamp, "Local"};
}

// Builds a detail in which LOGGED_OUT is cleared and the given status's flag is set; SETUP sets no
// flag of its own. The window does its work through the dispatcher, so a test has to process
// events after this call before it looks at the form.
void post_status(std::string_view status) {
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  detail.set_flag(Status::LOGGED_OUT, false);
  if (status != Status::SETUP) detail.set_flag(status, true);
  NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
}

TEST(ProblemFilesTitleTest, TheTitleNamesTheCountAndTheMode) {
  struct Case {
    std::int64_t count;
    bool drive_mode;
    std::string title;
  };
  // Zero and one have wordings of their own and larger counts take the plural: in drive mode 0
  // gives "No errors when updating", 1 gives "1 file" and 2 gives "2 files".
  const Case cases[] = {{0, false, "No errors when syncing"}, {1, false, "Error syncing 1 file"},
                        {12, false, "Error syncing 12 files"}, {0, true, "No errors when updating"},
                        {1, true, "Error updating 1 file"},    {2, true, "Error updating 2 files"}};
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsProblemFilesWindowController::title_for(c.count, c.drive_mode), c.title)
        << c.count << " " << c.drive_mode;
  }
}

// Runs the controller against the form of the toolkit named by the parameter. The test scripts the
// problems through source_ and the initial status through status_, and reads what the controller
// called back from log_ and counts_.
class ProblemFilesWindowTest : public test_support::ConfigurationTest,
                               public ::testing::WithParamInterface<std::string> {
 protected:
  ProblemFilesWindowTest() : toolkit_(testing::make_toolkit_under_test(GetParam())) {
    form_ = toolkit().create_main_form({});
  }
  // The window goes first because its callbacks use log_, counts_ and status_, which are declared
  // after it and would otherwise be destroyed before it. Events are then processed while the form
  // and the toolkit still exist, so calls left in the queue can run out.
  ~ProblemFilesWindowTest() override {
    window_.reset();
    toolkit().process_events();
  }

  UiToolkit& toolkit() { return *toolkit_.toolkit; }
  ProblemFilesForm& form() { return form_->problem_files_form(); }

  // Creates the controller and runs the calls it queued, so the first list is already loaded on
  // return. For this reason source_, status_ and any recorder must be set up before the call.
  // Without a source argument the scripted source_ is used. The reference is valid until the next
  // make() or the end of the test.
  WindowsProblemFilesWindowController& make(bool drive_mode = false,
                                             std::shared_ptr<ProblemFilesSource> source = nullptr) {
    window_ = std::make_unique<WindowsProblemFilesWindowController>(
        form(), toolkit().dispatcher(),
        ProblemFilesCallbacks{.current_sync_app_status = [this] { return std::string_view(status_.load()); },
                              .handle_retry_all = [this] { log_.add("retry_all"); },
                              .problem_files_changed = [this](std::int64_t n) { counts_.add(std::to_string(n)); },
                              .source = source ? std::move(source) : source_,
                              .sync_root = [] { return std::string("/home/ada/Quarn Sync"); },
                              .open_url = [this](const std::string& url) { log_.add("open_url(" + url + ")"); },
                              .drive_mode = drive_mode});
    toolkit().process_events();
    return *window_;
  }

  // Posts the status that triggers a reload and lets the reload run. It leaves status_ alone, so
  // the current_sync_app_status callback keeps giving the value the test stored there.
  void complete() {
    post_status(Status::COMPLETE);
    toolkit().process_events();
  }

  testing::ToolkitUnderTest toolkit_;
  std::unique_ptr<MainForm> form_;
  std::shared_ptr<testing::ScriptedProblemFiles> source_ = std::make_shared<testing::ScriptedProblemFiles>();
  std::unique_ptr<WindowsProblemFilesWindowController> window_;
  // Holds a bare character pointer so that it can be swapped atomically while the callback reads
  // it. The callback rebuilds the view from the pointer by looking for the terminating null, so
  // only null-terminated status constants may be stored here.
  std::atomic<const char*> status_{Status::COMPLETE.data()};
  testing::CallLog log_;
  testing::CallLog counts_;
};

TEST_P(ProblemFilesWindowTest, AReloadTellsOnlyOfTheProblemsNotListedBefore) {
  // The recorder has to exist before make(), which already sends the first notification.
  test_support::NotificationRecorder<NewProblemFilesNotification> recorder;
  const ProblemTuple a = problem("docs/a.txt", ItemStatusReason::TOO_LARGE, 30);
  const ProblemTuple b = problem("b.pdf", ItemStatusReason::NETWORK_ERROR, 20);
  const ProblemTuple c = problem("c.mp3", ItemStatusReason::QUOTA_EXCEEDED, 40);
  source_->set({a, b});
  WindowsProblemFilesWindowController& window = make();
  // Creating the window clears the source once. The scripted source only counts this call and
  // keeps its problems, so a and b are still there to be listed.
  EXPECT_EQ(source_->clears(), 1);
  ASSERT_EQ(recorder.count(), 1u);  // the first list, when the grid is set
  EXPECT_EQ(recorder.received()[0].new_problem_files(), (std::vector<ProblemTuple>{a, b}));
  EXPECT_EQ(form().text(), "Error syncing 2 files");
  EXPECT_EQ(counts_.lines().back(), "2");

  complete();  // the same problems: nothing new
  EXPECT_EQ(recorder.count(), 1u);

  // c has the latest timestamp and so goes first, as a source lists the newest first. Of the three
  // only c was not listed before, and the second notification carries it alone.
  source_->set({c, a, b});
  complete();
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.received()[1].new_problem_files(), std::vector<ProblemTuple>{c});
  EXPECT_EQ(form().text(), "Error syncing 3 files");
  EXPECT_EQ(window.view().table().num_problem_files(), 3);
  const std::vector<ProblemFileTableRow> rows = form().problem_files_grid_view().rows();
  ASSERT_EQ(rows.size(), 3u);
  // Rows keep the source's order. The file name is the last part of the path, so docs/a.txt shows
  // as a.txt, and the image name comes from the extension.
  EXPECT_EQ(rows[0].file_name, "c.mp3");
  EXPECT_EQ(rows[0].image_name, "mp3");
  EXPECT_EQ(rows[1].file_name, "a.txt");
  EXPECT_FALSE(rows[1].short_description.empty());

  // A status other than COMPLETE does not reload.
  source_->set({});
  // The source is empty by now, so a count that stays at 3 proves that no reload took place.
  post_status(Status::IN_PROGRESS);
  toolkit().process_events();
  EXPECT_EQ(window.view().table().num_problem_files(), 3);
  complete();
  EXPECT_EQ(form().text(), "No errors when syncing");
  // The reload that emptied the list sent no notification, since nothing in it was new.
  EXPECT_EQ(recorder.count(), 2u);
}

// The status is posted on the UI thread (as Resume on the Status tab does): the reload, which asks
// the item status tracker, runs once the delivery is over, never inside it (the notification
// center's lock ranks below the tracker's; the debug build's lock checker aborts on the inversion).
TEST_P(ProblemFilesWindowTest, AStatusPostedOnTheUiThreadReloadsFromTheTrackerAfterTheDelivery) {
  LogicalItemShadow shadow(std::make_unique<LocalNativeIDItemIDMapper>());
  ItemStatusTracker::init_shared_instance(
      test_support::shadow_arguments(shadow, std::make_shared<test_support::RecordingRefresher>()));
  // Declared after shadow and therefore destroyed before it, so the shared tracker is gone before
  // the shadow it was set up with. As a destructor it also runs when the assertion below ends the
  // test early.
  struct ResetTracker {
    ~ResetTracker() { ItemStatusTracker::reset_shared_instance(); }
  } reset_tracker;
  // The case under test exists only if the notification is posted from the UI thread, so this is
  // checked first.
  ASSERT_TRUE(toolkit().dispatcher().is_ui_thread());
  status_ = Status::IN_PROGRESS.data();
  make(false, make_problem_statuses_source());
  EXPECT_EQ(form().text(), "No errors when syncing");
  status_ = Status::COMPLETE.data();
  // The tracker has no problems to report, so the title is the same before and after; the point is
  // that the reload gets through.
  complete();
  EXPECT_EQ(form().text(), "No errors when syncing");
}

TEST_P(ProblemFilesWindowTest, TheDependencyToggleReloadsWithoutEverTellingOfNewProblems) {
  test_support::NotificationRecorder<NewProblemFilesNotification> recorder;
  // The source leaves out waits.txt until dependencies are shown, so the list starts with one row,
  // grows to two after the first click and returns to one after the second.
  source_->set({problem("waits.txt", ItemStatusReason::DEPENDENCY_FAILED, 2),
                problem("big.iso", ItemStatusReason::TOO_LARGE, 1)});
  WindowsProblemFilesWindowController& window = make();
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(window.view().table().num_problem_files(), 1);
  form().show_dependencies().click();
  toolkit().process_events();
  EXPECT_TRUE(form().show_dependencies().is_toggled_on());
  EXPECT_EQ(window.view().table().num_problem_files(), 2);
  EXPECT_EQ(form().text(), "Error syncing 2 files");
  form().show_dependencies().click();
  toolkit().process_events();
  EXPECT_EQ(window.view().table().num_problem_files(), 1);
  // Still only the notification from make(), although the first click brought a row that had not
  // been listed before.
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_P(ProblemFilesWindowTest, RetryIsDisabledWhileTheListIsDeterminedAndWithoutProblems) {
  // No status has been posted when the window is created, so it has to learn from the callback
  // that a scan is going on.
  status_ = Status::SCANNING.data();
  source_->set({problem("a.txt", ItemStatusReason::TOO_LARGE, 1)});
  make();
  EXPECT_TRUE(form().retry_button().visible());
  EXPECT_FALSE(form().retry_button().enabled());
  EXPECT_TRUE(form().spinner_image().visible());
  EXPECT_TRUE(form().attempting_to_sync_label().visible());
  // Leaving SCANNING is not enough: the button stays disabled until COMPLETE, even though a
  // problem is listed.
  post_status(Status::IN_PROGRESS);
  toolkit().process_events();
  EXPECT_FALSE(form().retry_button().enabled());
  complete();
  EXPECT_TRUE(form().retry_button().enabled());
  EXPECT_FALSE(form().spinner_image().visible());
  EXPECT_FALSE(form().attempting_to_sync_label().visible());
  form().retry_button().click();
  // Waits for the callback, so the test does not depend on it running inside the click.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return log_.contains("retry_all"); }));
  source_->set({});
  post_status(Status::SCANNING);
  complete();
  // The list is complete but empty, so there is nothing to retry and the button stays disabled.
  EXPECT_FALSE(form().retry_button().enabled());
}

TEST_P(ProblemFilesWindowTest, TheNameColumnsTooltipIsTheFullPathAndTheHelpColumnOpensTheLink) {
  // One row for each tooltip case: an ordinary path, an empty one, and one with the byte 0xFF,
  // which cannot occur in valid UTF-8.
  source_->set({problem("docs/a.txt", ItemStatusReason::TOO_LARGE, 3), problem("", ItemStatusReason::TOO_LARGE, 2),
                problem(std::string("bad\xff.txt"), ItemStatusReason::TOO_LARGE, 1)});
  make();
  ProblemFilesGrid& grid = form().problem_files_grid_view();
  EXPECT_EQ(grid.row_height(), 75);
  // The sync root and the problem's relative path are joined into the full path.
  EXPECT_EQ(grid.cell_tool_tip_text(ProblemFilesGrid::kFileNameColumn, 0), "/home/ada/Quarn Sync/docs/a.txt");
  EXPECT_EQ(grid.cell_tool_tip_text(ProblemFilesGrid::kFileNameColumn, 1), "Unknown path");
  EXPECT_EQ(grid.cell_tool_tip_text(ProblemFilesGrid::kFileNameColumn, 2), "Unsupported Name on OS");
  // Other columns have no tooltip, and neither does row 3, which is one past the last of the three
  // rows.
  EXPECT_EQ(grid.cell_tool_tip_text(1, 0), "");
  EXPECT_EQ(grid.cell_tool_tip_text(ProblemFilesGrid::kFileNameColumn, 3), "");
  EXPECT_EQ(grid.rows()[1].file_name, "");
  const std::string link = grid.rows()[0].link;
  // A click in another column must not open anything, which the empty log shows.
  grid.click_cell_content(0, 0);
  EXPECT_TRUE(log_.lines().empty());
  grid.click_cell_content(ProblemFilesGrid::kHelpLinkColumn, 0);
  // Without this check an empty link would still match the log entry "open_url()".
  ASSERT_FALSE(link.empty());
  EXPECT_TRUE(log_.contains("open_url(" + link + ")"));
}

TEST_P(ProblemFilesWindowTest, TheCloseBoxOnlyHidesTheWindowAndTheQuitClosesIt) {
  WindowsProblemFilesWindowController& window = make(/*drive_mode=*/true);
  EXPECT_EQ(form().text(), "No errors when updating");
  window.show_window();
  toolkit().process_events();
  ASSERT_TRUE(form().visible());
  // A close without a reason stands for the user's close box: the form is hidden but stays usable,
  // so show_window() can bring it back.
  form().close();
  toolkit().process_events();
  EXPECT_FALSE(form().visible());
  EXPECT_FALSE(form().is_closed());
  // Showing the window must also restore it, or a minimized window would stay out of sight.
  form().set_window_state(FormWindowState::MINIMIZED);
  window.show_window();
  toolkit().process_events();
  EXPECT_TRUE(form().visible());
  EXPECT_EQ(form().window_state(), FormWindowState::NORMAL);
  // Unlike the close box, this really closes the form.
  window.close_window();
  toolkit().process_events();
  EXPECT_TRUE(form().is_closed());
  EXPECT_FALSE(form().visible());
}

TEST_P(ProblemFilesWindowTest, TheSessionsEndClosesTheWindow) {
  WindowsProblemFilesWindowController& window = make();
  window.show_window();
  toolkit().process_events();
  // The reason decides: with WINDOWS_SHUTDOWN the close goes through, where a plain close() would
  // only hide the form.
  form().close(CloseReason::WINDOWS_SHUTDOWN);
  toolkit().process_events();
  EXPECT_TRUE(form().is_closed());
}

// Each test above runs once per name; the name is passed to make_toolkit_under_test().
INSTANTIATE_TEST_SUITE_P(Toolkits, ProblemFilesWindowTest, ::testing::Values("RecordingUi", "Qt"));

// Provides just the toolkit, the main form and a log. The test makes the dialog controller as a
// local, so it is destroyed before the form it works on.
class EolDialogTest : public test_support::ConfigurationTest, public ::testing::WithParamInterface<std::string> {
 protected:
  EolDialogTest() : toolkit_(testing::make_toolkit_under_test(GetParam())) { form_ = toolkit().create_main_form({}); }
  UiToolkit& toolkit() { return *toolkit_.toolkit; }

  testing::ToolkitUnderTest toolkit_;
  std::unique_ptr<MainForm> form_;
  testing::CallLog log_;
};

TEST_P(EolDialogTest, TheDialogShowsTheLevelsTextsOpensItsPagesAndOnlyHidesWhenClosed) {
  EolDialogForm& form = form_->eol_dialog_form();
  WindowsEolDialogWindowController dialog(form, toolkit().dispatcher(),
                                          [this](const std::string& url) { log_.add("open_url(" + url + ")"); });
  toolkit().process_events();
  const Configuration& config = Configuration::get_shared_instance();
  EXPECT_EQ(form.text(), config.get_string("client.app_name"));
  dialog.update_contents_for_notification_type(EOLNotificationType::ACTION_REQUIRED);
  dialog.show_window();
  // Checked before events are processed: the controller reports itself visible at once, while the
  // form is checked only after its events have run.
  EXPECT_TRUE(dialog.is_visible());
  toolkit().process_events();
  EXPECT_TRUE(form.visible());
  EXPECT_EQ(form.title_label().text(), "Action Required: End of Life for Quarn Sync");
  EXPECT_EQ(form.link_label().text(), "Support for Quarn Sync will end in December 2026.");
  // The link covers the whole sentence, here from 0 to 49, so a click anywhere on the text counts.
  EXPECT_EQ(form.link_label().link_area(),
            (LinkLabel::LinkArea{0, static_cast<int>(form.link_label().text().size())}));
  EXPECT_EQ(form.action_button().text(), "Switch to Quarn Drive");
  EXPECT_EQ(form.close_button().text(), "Close");
  EXPECT_TRUE(form.body_text().starts_with("Next steps:")) << form.body_text();
  form.link_label().click_link();
  form.action_button().click();
  // Comparing the whole log shows that each click opened its own page exactly once and in this
  // order.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"open_url(" + config.get_string("contact.url.sync_eol") + ")",
                                                    "open_url(" + config.get_string("contact.url.quarn_drive_installation") + ")"}));
  EXPECT_TRUE(form.visible());  // neither click hides it
  form.close_button().click();
  toolkit().process_events();
  EXPECT_FALSE(form.visible());
  EXPECT_FALSE(form.is_closed());
  // Closing through the form's own button must reach the controller too, or its state would differ
  // from what is on screen.
  EXPECT_FALSE(dialog.is_visible());
  dialog.show_window();
  toolkit().process_events();
  EXPECT_TRUE(form.visible());
  dialog.hide_window();
  toolkit().process_events();
  EXPECT_FALSE(form.visible());
  // NONE has no texts to show, so it is refused with an exception.
  EXPECT_THROW(dialog.update_contents_for_notification_type(EOLNotificationType::NONE), ValueError);
  // As with the problem-files window, the end of the session closes the form instead of hiding it.
  form.close(CloseReason::WINDOWS_SHUTDOWN);
  EXPECT_TRUE(form.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Toolkits, EolDialogTest, ::testing::Values("RecordingUi", "Qt"));

}  // namespace
}  // namespace quarn::ui
