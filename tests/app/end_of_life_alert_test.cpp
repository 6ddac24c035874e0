// The operating-system end-of-life reminder: off with the built-in configuration, the range of
// its first wait, and the notices a running timer posts (waits scaled down to milliseconds).
#include "app/end_of_life_alert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sync_app_notification.h"
#include "conf/configuration.h"
#include "desktop_utils/os_utils.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"

namespace quarn {
namespace {

class EndOfLifeAlertTest : public test_support::ConfigurationTest {};

// What the setup asked for.
struct Recorded {
  // Stays empty until the setup draws a number, so a test can tell no draw at all from a draw of
  // any value. The low end comes first.
  std::optional<std::pair<std::int64_t, std::int64_t>> random_range;
  std::optional<double> first_wait;
  std::optional<double> interval;
};

// Both callbacks hold `recorded` by reference, so it must outlive the options. `drawn` is returned
// whatever the range, which lets a test follow one known number from the draw to the first wait.
EndOfLifeAlertOptions recording_options(Recorded& recorded, std::int64_t drawn) {
  return EndOfLifeAlertOptions{
      .random_integer =
          [&recorded, drawn](std::int64_t low, std::int64_t high) {
            recorded.random_range = std::make_pair(low, high);
            return drawn;
          },
      .start_interval =
          [&recorded](double first_wait, double interval, std::function<void()>) {
            recorded.first_wait = first_wait;
            recorded.interval = interval;
            // An empty timer is enough: the tests that use these options check only whether a
            // timer came back, and never touch its thread or stop event.
            return IntervalTimer{};
          },
  };
}

TEST_F(EndOfLifeAlertTest, TheBuiltInConfigurationNeverStartsTheTimer) {
  // The checks below rest on this built-in value, so a changed default stops the test here.
  ASSERT_FALSE(Configuration::get_shared_instance().get_bool("app.eol.should_eol"));
  test_support::LogCapture capture;
  Recorded recorded;
  EXPECT_FALSE(setup_end_of_life_alert_display_if_needed(recording_options(recorded, 300)).has_value());
  EXPECT_FALSE(recorded.random_range || recorded.first_wait);
  EXPECT_FALSE(capture.contains("Initializing the continuous End of Life Alert"));
  EXPECT_FALSE(setup_end_of_life_alert_display_if_needed().has_value());
}

TEST_F(EndOfLifeAlertTest, TheFirstWaitIsDrawnFromFiveMinutesToTheLongestFirstWait) {
  struct Case {
    std::int64_t max_first_interval;
    std::int64_t expected_high;
  };
  ScopedConfigurationOverride on("app.eol.should_eol", true);
  // A longest wait of 300 or more is the upper end as it stands, and 300 itself leaves a single
  // possible value. 100 and 0 lie below the five-minute low end, so the upper end is raised to 300
  // and the range never turns upside down.
  for (const Case& c : {Case{10800, 10800}, Case{301, 301}, Case{300, 300}, Case{100, 300}, Case{0, 300}}) {
    SCOPED_TRACE(c.max_first_interval);
    ScopedConfigurationOverride longest("app.eol.show_alert_max_first_interval", c.max_first_interval);
    test_support::LogCapture capture;
    Recorded recorded;
    EXPECT_TRUE(setup_end_of_life_alert_display_if_needed(recording_options(recorded, 301)).has_value());
    EXPECT_EQ(recorded.random_range, std::make_pair(std::int64_t{300}, c.expected_high));
    // In the last three cases 301 lies outside the range 300 to 300, so this also shows that the
    // setup passes the draw on unchanged.
    EXPECT_EQ(recorded.first_wait, 301.0);
    // Two days in seconds (2 x 86400); the test does not override the interval.
    EXPECT_EQ(recorded.interval, 172800.0);
    EXPECT_TRUE(capture.contains("Initializing the continuous End of Life Alert"));
  }
}

TEST_F(EndOfLifeAlertTest, TheSystemDrawStaysInItsRange) {
  ScopedConfigurationOverride on("app.eol.should_eol", true);
  ScopedConfigurationOverride longest("app.eol.show_alert_max_first_interval", 302);
  std::vector<double> first_waits;
  for (int i = 0; i < 200; ++i) {
    // Only the timer start is replaced, so the numbers come from the default draw.
    setup_end_of_life_alert_display_if_needed(EndOfLifeAlertOptions{
        .start_interval = [&](double first_wait, double, std::function<void()>) {
          first_waits.push_back(first_wait);
          return IntervalTimer{};
        }});
  }
  for (double wait : first_waits) {
    EXPECT_TRUE(wait == 300.0 || wait == 301.0 || wait == 302.0) << wait;
  }
}

TEST_F(EndOfLifeAlertTest, ARunningTimerPostsTheSystemNameAndTheDate) {
  ScopedConfigurationOverride on("app.eol.should_eol", true);
  ScopedConfigurationOverride interval("app.eol.show_alert_interval", 100);
  // Listening starts before the timer does, so the first notice cannot be missed.
  test_support::NotificationRecorder<OSEndOfLifeNotification> recorder;
  // One second of the timer lasts 0.1 ms: the first wait (300 s or more) 30 ms, the interval 10 ms.
  constexpr double kScale = 1e-4;
  std::optional<IntervalTimer> timer = setup_end_of_life_alert_display_if_needed(EndOfLifeAlertOptions{
      .random_integer = [](std::int64_t low, std::int64_t) { return low; },
      .start_interval =
          [](double first_wait, double every, std::function<void()> tick) {
            return set_interval(every * kScale, std::move(tick),
                                SetIntervalOptions{.first_interval = first_wait * kScale});
          },
  });
  ASSERT_TRUE(timer.has_value());
  // One notice could come from the first wait alone; three show that the timer repeats.
  ASSERT_TRUE(recorder.wait_for_count(3));
  timer->stop_event->set();
  // Setting the event only asks the thread to stop. Waiting for its end keeps it from posting
  // while the notices are read, or after the recorder and the overrides are gone.
  ASSERT_TRUE(timer->thread->wait_for_end(Seconds(20)));
  for (const OSEndOfLifeNotification& notice : recorder.received()) {
    EXPECT_EQ(notice.os_name(), get_user_friendly_os_string());
    EXPECT_FALSE(notice.os_name().empty());
    EXPECT_EQ(notice.eol_date(), "Oct. 31, 2017");
  }
}

TEST_F(EndOfLifeAlertTest, TheApplicationsTimerRunsOnADaemonThread) {
  ScopedConfigurationOverride on("app.eol.should_eol", true);
  test_support::NotificationRecorder<OSEndOfLifeNotification> recorder;
  // Without options, the setup uses its own draw and starts a real timer thread.
  std::optional<IntervalTimer> timer = setup_end_of_life_alert_display_if_needed();
  ASSERT_TRUE(timer.has_value());
  EXPECT_TRUE(timer->thread->is_daemon());
  EXPECT_TRUE(timer->thread->is_started());
  // Stopped here for the test only; the first notice would come after five minutes at the earliest.
  timer->stop_event->set();
  ASSERT_TRUE(timer->thread->wait_for_end(Seconds(20)));
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
}  // namespace quarn
