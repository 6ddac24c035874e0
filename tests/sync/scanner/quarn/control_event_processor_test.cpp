/*
 * Exercises the processor that stores a control event asking for a full listing, picks a time for
 * it and asks for the listing once that time has come. The fixture replaces clock, random draws,
 * local time of day and sleep, so a test moves time by setting now_ and can dictate the draws.
 * Most tests call run_due_events() themselves, while the last two of the fixture run the
 * processor's own thread. A request stays stored and scheduled until LAST_GAT_CALL shows a listing
 * at or after its start time; asking for a listing does not end it.
 */
#include "sync/scanner/quarn/control_event_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "support/db_test_support.h"
#include "sync/preferences_manager.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"

namespace quarn {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Noon UTC, the same time of day that the fixture's default local_time_of_day reports.
const OlvecTime kNow = OlvecTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}} + hours(12);

class ControlEventProcessorTest : public test_support::DBTest {
 protected:
  ControlEventProcessorTest() {
    DBModel::init(path("sync.db"), {&ControlEventCurrentVersion::model_class(), &PersistentState::model_class()});
  }
  ~ControlEventProcessorTest() override { DBModel::close(); }

  // Draws come from `draws` while it lasts, then from a seeded generator; every time of day is
  // noon unless `time_of_day` says otherwise.
  ControlEventProcessorOptions options() {
    ControlEventProcessorOptions o;
    // Read through `this` on each call, so changing now_ also moves the time of a processor that
    // already exists.
    o.utc_now = [this] { return now_; };
    o.random_integer = [this](std::int64_t low, std::int64_t high) {
      // The bounds are noted for scripted draws too, so a test can check the range asked for and
      // not just the resulting time.
      ranges_.emplace_back(low, high);
      if (!draws_.empty()) {
        const std::int64_t draw = draws_.front();
        draws_.pop_front();
        return draw;
      }
      // Both bounds are inclusive, and the fixed seed gives the same draws in each run.
      return std::uniform_int_distribution<std::int64_t>(low, high)(generator_);
    };
    o.local_time_of_day = [this](OlvecTime time) { return time_of_day_ ? time_of_day_(time) : seconds(hours(12)); };
    // Returns at once. Tests that start the thread replace it, as the thread would otherwise loop
    // without pause.
    o.sleep = [](seconds, std::stop_token) {};
    return o;
  }
  std::unique_ptr<ControlEventProcessor> make() {
    return std::make_unique<ControlEventProcessor>(
        [this](std::string_view reason) {
          scans_.emplace_back(reason);
          // Once true it stays true, so a single check at the end of a test covers all the calls
          // before it.
          scan_under_db_lock_ = scan_under_db_lock_ || DBModel::db()->lock().is_held_by_current_thread();
        },
        options());
  }
  static QuarnControlEvent gat(OlvecTime start, std::int64_t window) { return {"GATv2", start, window}; }
  static std::int64_t stored_rows() {
    return DBModel::db()->fetch_all("SELECT COUNT(*) FROM control_event").front()[0].as_int64();
  }

  OlvecTime now_ = kNow;
  std::deque<std::int64_t> draws_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
  std::function<seconds(OlvecTime)> time_of_day_;
  std::mt19937_64 generator_{1234};
  std::vector<std::string> scans_;
  bool scan_under_db_lock_ = false;
};

// The window ran from ten to nine hours ago, so the time is drawn from the three hours after now:
// 0 to 10800 seconds.
TEST_F(ControlEventProcessorTest, ARequestWhoseWindowClosedIsScheduledWithinTheGraceInterval) {
  auto processor = make();
  ASSERT_TRUE(processor->process_control_event(gat(kNow - hours(10), 3600)));
  const auto at = processor->scheduled_time("GATv2");
  ASSERT_TRUE(at);
  EXPECT_GE(*at, kNow);
  EXPECT_LE(*at, kNow + seconds(10800));
  EXPECT_EQ(ranges_.front(), (std::pair<std::int64_t, std::int64_t>{0, 10800}));
}

// The window of 7200 seconds opens in one hour, so the draw is an offset from its start and the
// result lies one to three hours ahead.
TEST_F(ControlEventProcessorTest, ARequestAheadIsScheduledInsideItsWindow) {
  auto processor = make();
  processor->process_control_event(gat(kNow + hours(1), 7200));
  const auto at = processor->scheduled_time("GATv2");
  ASSERT_TRUE(at);
  EXPECT_GE(*at, kNow + hours(1));
  EXPECT_LE(*at, kNow + hours(3));
  EXPECT_EQ(ranges_.front(), (std::pair<std::int64_t, std::int64_t>{0, 7200}));
}

TEST_F(ControlEventProcessorTest, ThePreferredTimeLiesStrictlyBetweenSevenAndFiveLocalTime) {
  // The candidate's local time of day is the draw itself: draws are seconds after a local midnight.
  time_of_day_ = [](OlvecTime time) { return seconds((time - kNow).count() / 1000000); };
  struct Case {
    const char* name;
    std::vector<std::int64_t> draws;
    std::int64_t chosen;
  };
  const std::int64_t seven = 7 * 3600;
  const std::int64_t five = 17 * 3600;
  // At most three draws are made, and the third is taken even if it misses. With 61200 (17:00:00),
  // 100 and 25200 (07:00:00), the first two are refused and 25200 is chosen although 07:00:00
  // itself is outside.
  for (const Case& c : std::vector<Case>{{"07:00:00 is outside, 07:00:01 inside", {seven, seven + 1, 5}, seven + 1},
                                         {"noon at once", {12 * 3600, 1, 2}, 12 * 3600},
                                         {"17:00:00 and the night miss: the third draw", {five, 100, seven}, seven},
                                         {"16:59:59 is inside", {five - 1, 1, 2}, five - 1}}) {
    SCOPED_TRACE(c.name);
    auto processor = make();
    // Replaces what the case before left over, such as the unused 5 after 25201 was accepted.
    draws_.assign(c.draws.begin(), c.draws.end());
    EXPECT_EQ(processor->preferred_time(kNow, 86400), kNow + seconds(c.chosen));
  }
}

TEST_F(ControlEventProcessorTest, ALaterListingEndsTheRequestWithoutAskingForAnother) {
  struct Case {
    const char* name;
    std::optional<std::string> last_gat_call;
    bool listing_asked;
  };
  const OlvecTime start = kNow - hours(2);
  // LAST_GAT_CALL may also hold plain seconds since the epoch, so the start is needed in that form
  // for the numeric cases.
  const std::int64_t start_seconds = std::chrono::floor<seconds>(start).time_since_epoch().count();
  for (const Case& c : std::vector<Case>{
           {"a later time text", format_stored_utc_time(start + seconds(1)), false},
           {"the same time", format_stored_utc_time(start), false},
           {"an earlier time text", format_stored_utc_time(start - seconds(1)), true},
           {"a later number of seconds", std::to_string(start_seconds + 60), false},
           {"an earlier number of seconds", std::to_string(start_seconds - 60), true},
           {"no listing yet", std::nullopt, true},
           {"unreadable", std::string("soon"), true}}) {
    SCOPED_TRACE(c.name);
    // The cases share one database. A leftover listing time or request would decide the next case.
    DBModel::db()->delete_rows("DELETE FROM persistent_state");
    DBModel::db()->delete_rows("DELETE FROM control_event");
    if (c.last_gat_call) write_persistent_state("LAST_GAT_CALL", *c.last_gat_call);
    scans_.clear();
    auto processor = make();
    processor->process_control_event(gat(start, 60));  // closed: due within 3 hours
    // The request is due three hours after kNow at the latest, so at four hours it is due whatever
    // was drawn.
    now_ = kNow + hours(4);
    processor->run_due_events();
    now_ = kNow;
    EXPECT_EQ(!scans_.empty(), c.listing_asked);
    // A request that asked for a listing keeps its row, because only a recorded listing time ends
    // it.
    EXPECT_EQ(stored_rows(), c.listing_asked ? 1 : 0);
    EXPECT_EQ(processor->scheduled_time("GATv2").has_value(), c.listing_asked);
    if (c.listing_asked) {
      EXPECT_EQ(scans_, std::vector<std::string>{"GATControlEvent"});
    }
  }
  EXPECT_FALSE(scan_under_db_lock_);
}

TEST_F(ControlEventProcessorTest, ARequestNotYetDueOrNotCompleteStaysScheduled) {
  auto processor = make();
  // Due between one hour and one hour ten minutes from now: the first pass comes too early, and
  // the passes at two hours are both past it.
  processor->process_control_event(gat(kNow + hours(1), 600));
  const auto at = processor->scheduled_time("GATv2");
  processor->run_due_events();
  EXPECT_TRUE(scans_.empty());
  now_ = kNow + hours(2);
  processor->run_due_events();
  processor->run_due_events();
  // Two passes ask twice, as no listing was recorded in between, and the scheduled time is not
  // drawn again.
  EXPECT_EQ(scans_.size(), 2u);
  EXPECT_EQ(processor->scheduled_time("GATv2"), at);
  // The listing completes: the next pass ends the request.
  write_persistent_state("LAST_GAT_CALL", format_stored_utc_time(now_));
  processor->run_due_events();
  EXPECT_EQ(scans_.size(), 2u);
  EXPECT_FALSE(processor->scheduled_time("GATv2"));
  EXPECT_EQ(stored_rows(), 0);
}

// Only "GATv2" is accepted, given directly or inside a feed event; another type and an empty feed
// event return false. The second request overwrites the stored row, so one row with the later
// start remains.
TEST_F(ControlEventProcessorTest, ANewerRequestReplacesTheOlderAndOtherEventsAreLeftAlone) {
  auto processor = make();
  EXPECT_FALSE(processor->process_control_event(QuarnControlEvent{"GATv1", kNow, 5}));
  EXPECT_FALSE(processor->process_control_event(OlvecFeedEvent(QuarnOlvecEventPtr())));
  processor->process_control_event(gat(kNow + hours(1), 100));
  processor->process_control_event(OlvecFeedEvent(gat(kNow + hours(5), 100)));
  EXPECT_EQ(stored_rows(), 1);
  const auto row = DBModel::db()->fetch_all("SELECT start_time, window FROM control_event").front();
  EXPECT_EQ(parse_stored_utc_time(row[0].to_string()), kNow + hours(5));
  EXPECT_EQ(row[1].as_int64(), 100);
  EXPECT_GE(*processor->scheduled_time("GATv2"), kNow + hours(5));
}

TEST_F(ControlEventProcessorTest, AStoredRequestIsScheduledAgainAfterARestart) {
  // The temporary processor is gone at the end of the statement, so the next one can know the
  // request only from the table.
  make()->process_control_event(gat(kNow - hours(1), 60));
  now_ = kNow + hours(1);
  const auto after_restart = make()->scheduled_time("GATv2");
  ASSERT_TRUE(after_restart);
  // The window closed long before the restart, so the new time is counted from the restart and not
  // from the first schedule.
  EXPECT_GE(*after_restart, now_);
  EXPECT_LE(*after_restart, now_ + seconds(10800));
  // One ahead keeps its start.
  DBModel::db()->delete_rows("DELETE FROM control_event");
  make()->process_control_event(gat(kNow + hours(6), 60));
  const auto ahead = make()->scheduled_time("GATv2");
  ASSERT_TRUE(ahead);
  EXPECT_GE(*ahead, kNow + hours(6));
  EXPECT_LE(*ahead, kNow + hours(6) + seconds(60));
}

TEST_F(ControlEventProcessorTest, TheThreadRunsDueEventsBetweenSleepsOfTenMinutesToThreeHours) {
  auto o = options();
  std::atomic<int> sleeps{0};
  std::vector<seconds> durations;
  std::mutex mutex;
  o.sleep = [&](seconds duration, std::stop_token stop) {
    {
      std::lock_guard guard(mutex);
      durations.push_back(duration);
    }
    sleeps.fetch_add(1);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request ends the wait. The overload with a stop
    // token exists only for condition_variable_any.
    cv.wait(lock, stop, [] { return false; });
  };
  std::atomic<int> scans{0};
  now_ = kNow + hours(10);
  // Declared after everything its callbacks refer to, so it is destroyed before them.
  ControlEventProcessor processor([&](std::string_view) { scans.fetch_add(1); }, std::move(o));
  // With now_ at ten hours the window is closed and the time falls between ten and thirteen hours,
  // so fourteen hours is past it. now_ is a plain variable and has to be set before the thread
  // starts reading it.
  processor.process_control_event(gat(kNow, 60));
  now_ = kNow + hours(14);  // past its execution time
  processor.start();
  // Each sleep blocks until stop; only one is ever entered here.
  while (sleeps.load() == 0) std::this_thread::yield();
  // The count is already 1 at the first sleep, so a pass over due events comes before sleeping.
  EXPECT_EQ(scans.load(), 1);
  processor.stop();
  EXPECT_FALSE(processor.is_running());
  std::lock_guard guard(mutex);
  ASSERT_EQ(durations.size(), 1u);
  EXPECT_GE(durations[0], seconds(600));
  EXPECT_LE(durations[0], seconds(10800));
}

TEST_F(ControlEventProcessorTest, AStopDuringTheLongSleepEndsTheThreadAtOnce) {
  auto o = options();
  // Taking the upper bound makes the sleep as long as the processor would ever draw it, so a stop
  // that waited for its end could not pass.
  o.random_integer = [](std::int64_t, std::int64_t high) { return high; };
  std::promise<void> sleeping;
  o.sleep = [&sleeping](seconds duration, std::stop_token stop) {
    // A promise can be set only once, so this also relies on the sleep being entered a single
    // time.
    sleeping.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, duration, [] { return false; });
  };
  ControlEventProcessor processor([](std::string_view) {}, std::move(o));
  processor.start();
  // Makes sure that the stop arrives during the sleep and not before it.
  sleeping.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  processor.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(1));
  EXPECT_FALSE(processor.is_running());
}

// Fractions are written only when there are any, and an offset is converted to UTC: 09:00:05+01:00
// reads as 08:00:05. A missing or unreadable listing time becomes the epoch, which is earlier than
// any real request, so such a value never ends one.
TEST(StoredUtcTimeTest, TextFormsReadBackAndLastGatCallFallsBackToSeconds) {
  const OlvecTime t = OlvecTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + hours(8) + seconds(5);
  EXPECT_EQ(format_stored_utc_time(t), "2026-03-01 08:00:05");
  EXPECT_EQ(format_stored_utc_time(t + std::chrono::microseconds(250)), "2026-03-01 08:00:05.000250");
  EXPECT_EQ(parse_stored_utc_time("2026-03-01 08:00:05"), t);
  EXPECT_EQ(parse_stored_utc_time("2026-03-01T09:00:05+01:00"), t);
  EXPECT_EQ(last_gat_call_time(std::string("2026-03-01 08:00:05")), t);
  EXPECT_EQ(last_gat_call_time(std::string("86400")), OlvecTime{seconds(86400)});
  EXPECT_EQ(last_gat_call_time(std::nullopt), OlvecTime{});
  EXPECT_EQ(last_gat_call_time(std::string("later")), OlvecTime{});
}

}  // namespace
}  // namespace quarn
