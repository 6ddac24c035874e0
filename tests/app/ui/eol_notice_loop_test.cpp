// The end-of-life loop's ticks on a fake clock: the banner pushed when its filtered level changes,
// the dialog shown once a day in the first two minutes of an hour of a scheduled day, and hidden
// when the policy no longer allows it.
#include "app/ui/eol_notice_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "app/ui/eol_notice.h"
#include "platform/file_manager/eol_notification_admin_setting.h"
#include "support/recording_app_metric_sink.h"
#include "ui_manager_fakes.h"

namespace quarn::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono;
using Admin = EOLNotificationAdminSetting;

// Monday 6 April 2026: the dialog's UPCOMING day; the banner is UPCOMING all month.
constexpr year_month_day kUpcomingMonday{year(2026), April, day(6)};
// Tuesday 7 April 2026: no dialog.
constexpr year_month_day kTuesday{year(2026), April, day(7)};
// Monday 7 December 2026: URGENT_ACTION_REQUIRED for both.
constexpr year_month_day kUrgentMonday{year(2026), December, day(7)};

// Drives the loop one tick at a time on a clock, a policy and a stored date that are plain fields
// of the fixture. A case changes those fields, calls tick() and compares the lines it returns. The
// banner callback and the fake dialog write to the same log, so the order between them is checked
// too. Apart from the last case, the loop is never started and its period plays no part.
class EolNoticeLoopTest : public ::testing::Test {
 protected:
  EolNoticeLoopTest() : dialog_(log_) {
    metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(metrics_);
    loop_ = std::make_unique<EolNoticeLoop>(
        dialog_, [this](int type) { log_.add("banner(" + std::to_string(type) + ")"); },
        EolNoticeLoop::Seams{.now = [this] { return LocalClockReading{date_, minute_}; },
                             .admin_setting = [this] { return admin_.load(); },
                             .read_last_seen_date = [this] {
                               // Counts the reads, to show on which ticks the stored date is
                               // looked up.
                               ++reads_;
                               return stored_;
                             },
                             .write_last_seen_date = [this](const std::string& text) { stored_ = text; },
                             .period = Seconds(0.001)});
  }
  ~EolNoticeLoopTest() override {
    // The loop goes first, since its callbacks capture this fixture and it works on dialog_.
    loop_.reset();
    set_app_metric_sink(nullptr);
  }

  std::vector<std::string> tick() {
    // Cleared first, so the result holds only what this tick did.
    log_.clear();
    loop_->tick();
    return log_.lines();
  }

  testing::CallLog log_;
  testing::FakeEolDialog dialog_;
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_;
  year_month_day date_ = kUpcomingMonday;
  // Just outside the dialog's window, which covers minutes 0 and 1; by default a tick can
  // therefore push only the banner.
  int minute_ = 2;
  std::atomic<int> admin_{Admin::SHOW_BOTH_NOTIFICATION_TYPES};
  std::string stored_;
  int reads_ = 0;
  std::unique_ptr<EolNoticeLoop> loop_;
};

TEST_F(EolNoticeLoopTest, TheDialogShowsOnceADayInTheFirstTwoMinutesOfAnHour) {
  // Minute 2: the banner only.
  EXPECT_THAT(tick(), ElementsAre("banner(1)"));
  EXPECT_EQ(reads_, 0);  // the date is read only on ticks that may show
  minute_ = 0;
  // No banner line here: its level is still 1 from the tick before.
  EXPECT_THAT(tick(), ElementsAre("eol.update_contents_for_notification_type(1)", "eol.show_window"));
  EXPECT_EQ(stored_, "2026-04-06");
  dialog_.visible = false;  // the user closed it
  minute_ = 1;
  // Minute 1 is still inside the window, but the dialog has already been shown on this date.
  EXPECT_THAT(tick(), IsEmpty());
  // The second tick in the window decided without reading the stored date again.
  EXPECT_EQ(reads_, 1);
  // A day without a dialog.
  date_ = kTuesday;
  minute_ = 0;
  EXPECT_THAT(tick(), IsEmpty());
}

TEST_F(EolNoticeLoopTest, ADateStoredByAnEarlierRunCountsAndTheSameLevelAgainOnlyShows) {
  // The same date as the clock's, so the dialog counts as already shown today and only the banner
  // appears.
  stored_ = "2026-04-06";
  minute_ = 1;
  EXPECT_THAT(tick(), ElementsAre("banner(1)"));
  date_ = kUrgentMonday;
  // The stored date is now an older one and the level rises from 1 to 3, so the contents are
  // updated before the window is shown.
  EXPECT_THAT(tick(), ElementsAre("banner(3)", "eol.update_contents_for_notification_type(3)", "eol.show_window"));
  dialog_.visible = false;
  date_ = year_month_day{year(2026), December, day(14)};
  // A week later the level is still 3: the banner is not pushed again and the contents are left as
  // they are.
  EXPECT_THAT(tick(), ElementsAre("eol.show_window"));
}

TEST_F(EolNoticeLoopTest, APolicyThatNoLongerAllowsTheDialogHidesItAtTheNextTickWhateverTheMinute) {
  minute_ = 0;
  tick();
  ASSERT_TRUE(dialog_.visible);
  admin_ = Admin::SHOW_NO_NOTIFICATIONS;
  // Far outside the window, which limits showing the dialog but not hiding it.
  minute_ = 37;
  EXPECT_THAT(tick(), ElementsAre("banner(0)", "eol.hide_window"));
  ASSERT_EQ(metrics_->metrics().size(), 1u);
  EXPECT_EQ(metrics_->metrics()[0].metric_type, "SYNC_EOL_NOTIFICATION_BLOCKED_BY_ADMIN");
  EXPECT_EQ(metrics_->metrics()[0].module, "sync_eol_notification");
  // The tag carries the policy's number as text.
  EXPECT_EQ(metrics_->metrics()[0].extra_tags.at("admin_setting"), "3");
}

TEST_F(EolNoticeLoopTest, AnUrgentDialogIsNeverBlockedAndABlockedOneIsNotShownNorRemembered) {
  admin_ = Admin::SHOW_STATUS_PANE_ONLY;
  minute_ = 0;
  EXPECT_THAT(tick(), ElementsAre("banner(1)"));
  // A blocked dialog stores no date, so it does not count as shown for that day.
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(metrics_->metrics().size(), 1u);
  admin_ = Admin::SHOW_NO_NOTIFICATIONS;
  date_ = kUrgentMonday;
  // Level 3 gets through even the policy that allows no notifications, for the banner and the
  // dialog alike.
  EXPECT_THAT(tick(), ElementsAre("banner(3)", "eol.update_contents_for_notification_type(3)", "eol.show_window"));
}

TEST_F(EolNoticeLoopTest, AFirstBannerOfNoneIsNotPushedAndAPolicyChangeAloneRePushesIt) {
  date_ = year_month_day{year(2026), March, day(10)};
  // In March the level is none, and a first level of none is not reported as a change.
  EXPECT_THAT(tick(), IsEmpty());
  date_ = kTuesday;
  EXPECT_THAT(tick(), ElementsAre("banner(1)"));
  EXPECT_THAT(tick(), IsEmpty());
  admin_ = Admin::SHOW_POPUP_ONLY;
  // The date is the same; the policy alone lowers the filtered level from 1 to 0, and that change
  // is pushed.
  EXPECT_THAT(tick(), ElementsAre("banner(0)"));
}

TEST_F(EolNoticeLoopTest, TheLoopTicksAtOnceAndThenEveryPeriodUntilStopped) {
  std::atomic<int> ticks{0};
  testing::FakeEolDialog dialog(log_);
  EolNoticeLoop loop(dialog, [](int) {},
                     EolNoticeLoop::Seams{.now = [&ticks] {
                                            // Each reading of the clock is counted, which stands
                                            // in for counting ticks. Tuesday at minute 5 keeps the
                                            // dialog out of it.
                                            ++ticks;
                                            return LocalClockReading{kTuesday, 5};
                                          },
                                          .admin_setting = [] { return 0; },
                                          .read_last_seen_date = [] { return std::string(); },
                                          .write_last_seen_date = [](const std::string&) {},
                                          .period = Seconds(0.001)});
  loop.start();
  // Ends as soon as three readings are seen. The bound of 200000 sleeps of 50 microseconds, at
  // least 10 seconds in all, keeps a loop that does not tick from hanging the test.
  for (int i = 0; i < 200000 && ticks.load() < 3; ++i) std::this_thread::sleep_for(microseconds(50));
  loop.stop();
  EXPECT_GE(ticks.load(), 3);
}

}  // namespace
}  // namespace quarn::ui
