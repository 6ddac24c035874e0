// The lock-rank checker: allowed and forbidden orders, re-entry, waits, and the locks of the
// engine that carry a level.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/lock_rank.h"
#include "util/notification.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// The checker is compiled into debug builds only; a release build has nothing of it to test.
#ifndef NDEBUG
static_assert(lock_rank::checked, "the debug builds run with the checker on");

TEST(LockRankTest, IncreasingLevelsAndReentryAreAllowed) {
  RankedMutex pipeline(LockLevel::monitor_pipeline);
  RankedRecursiveMutex queue(LockLevel::sync_event_queue);
  RankedMutex tracker(LockLevel::item_status_tracker);
  {
    std::lock_guard a(pipeline);
    std::lock_guard b(queue);
    std::lock_guard again(queue);  // the queue's state update re-enters on the same thread
    std::lock_guard c(tracker);
    EXPECT_EQ(lock_rank::held_count(), 3);
  }
  EXPECT_EQ(lock_rank::held_count(), 0);

  // Released out of order, the remaining lock still counts; a lower one may then be taken again.
  std::unique_lock a(pipeline);
  std::unique_lock b(queue);
  a.unlock();
  EXPECT_EQ(lock_rank::held_count(), 1);
  b.unlock();
  { std::lock_guard first(pipeline); }
  EXPECT_EQ(lock_rank::held_count(), 0);
}

TEST(LockRankTest, SeveralDatabasesMayBeHeldAtOnce) {
  RankedRecursiveMutex first(LockLevel::database);
  RankedRecursiveMutex second(LockLevel::database);
  std::lock_guard a(first);
  std::lock_guard b(second);
  EXPECT_EQ(lock_rank::held_count(), 2);
}

TEST(LockRankTest, TryLockAgainstTheOrderIsAllowedAndCounts) {
  RankedMutex queue_side(LockLevel::sync_event_queue);
  RankedMutex pipeline(LockLevel::monitor_pipeline);
  std::lock_guard held(queue_side);
  std::unique_lock attempt(pipeline, std::try_to_lock);
  ASSERT_TRUE(attempt.owns_lock());
  EXPECT_EQ(lock_rank::held_count(), 2);
}

TEST(LockRankTest, AWaitReleasesAndRetakesTheLock) {
  RankedMutex queue(LockLevel::sync_event_queue);
  std::condition_variable_any woken;
  bool ready = false;
  std::thread other([&] {
    std::lock_guard guard(queue);
    ready = true;
    woken.notify_one();
  });
  {
    std::unique_lock lock(queue);
    woken.wait(lock, [&] { return ready; });
    EXPECT_EQ(lock_rank::held_count(), 1);
  }
  other.join();
  EXPECT_EQ(lock_rank::held_count(), 0);
}

// Static objects of the main thread are destroyed after its thread-local ones; one that takes a
// ranked lock then (a database closed at exit) must find the checker still usable.
TEST(LockRankTest, ALockTakenByAStaticDestructorAtExitIsChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct ClosesAtExit {
          RankedRecursiveMutex mutex{LockLevel::database};
          ~ClosesAtExit() {
            std::lock_guard guard(mutex);
            std::lock_guard again(mutex);
          }
        };
        static ClosesAtExit closes_at_exit;
        { std::lock_guard guard(closes_at_exit.mutex); }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each row takes the first lock, then the second; the second is at the same or a higher place in
// the order than one the thread holds.
struct Violation {
  const char* name;
  LockLevel first;
  LockLevel second;
};

class LockRankViolationTest : public ::testing::TestWithParam<Violation> {};

TEST_P(LockRankViolationTest, Aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Violation& row = GetParam();
  EXPECT_DEATH(
      {
        RankedMutex first(row.first);
        RankedMutex second(row.second);
        std::lock_guard a(first);
        std::lock_guard b(second);
      },
      "lock order violated: taking a " + std::string(to_string(row.second)) + " lock .* while holding a " +
          std::string(to_string(row.first)) + " lock");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockRankViolationTest,
    ::testing::Values(
        // The store cleaning's trap: the store's lock, then the queue's.
        Violation{"StoreThenQueue", LockLevel::state_store, LockLevel::sync_event_queue},
        Violation{"QueueThenReaderQueue", LockLevel::sync_event_queue, LockLevel::reader_queue_storage},
        Violation{"ShadowThenTracker", LockLevel::logical_item_shadow, LockLevel::item_status_tracker},
        // Two locks of one level (the two sides' queues) are never nested.
        Violation{"TwoQueues", LockLevel::sync_event_queue, LockLevel::sync_event_queue},
        Violation{"DatabaseThenPreferences", LockLevel::database, LockLevel::preferences},
        Violation{"TwoPreferences", LockLevel::preferences, LockLevel::preferences}),
    [](const auto& info) { return std::string(info.param.name); });

// The notification center's delivery lock carries its level: a handler of a serialised
// notification that takes a lock from above it (here a queue's) is stopped at once, whether or
// not another thread happens to deadlock with it.
class LockRankProbeNotification : public NotificationType<LockRankProbeNotification> {
 public:
  static constexpr std::string_view class_name = "LockRankProbeNotification";
};

TEST(LockRankTest, ANotificationHandlerTakingAQueueLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = std::make_shared<RankedRecursiveMutex>(LockLevel::sync_event_queue);
        auto& center = NotificationCenter::get_shared_instance();
        center.subscribe<LockRankProbeNotification>("test", [queue](const LockRankProbeNotification&) {
          std::lock_guard guard(*queue);
        });
        center.notify(LockRankProbeNotification());
      },
      "taking a sync_event_queue lock .* while holding a notification_center lock");
}

#else
static_assert(!lock_rank::checked, "a release build takes its locks unchecked");
#endif

}  // namespace
}  // namespace quarn
