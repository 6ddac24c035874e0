/*
 * Checks how ExecutorActivity tracks changes by key: overlapping changes end together, an end
 * posts a notification, and an ended key is handed out by one clearing only. The fixture records
 * what the shared NotificationCenter delivers, and the tests compare that record with the
 * activity's own answers. Further tests check that ExecutorTransaction calls its monitor before it
 * ends the activity, that a handler may call back into the activity, and that several threads can
 * use it at once.
 */
#include "sync/adapter/executor_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/adapter/executor_transaction.h"
#include "sync/core/item_state.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// Records every ItemNoLongerInProgressNotification, with what the activity answered for its key
// at that moment.
class ActivityTest : public ::testing::Test {
 protected:
  ActivityTest() {
    subscription_ = NotificationCenter::get_shared_instance().subscribe<ItemNoLongerInProgressNotification>(
        "ActivityTest", [this](const ItemNoLongerInProgressNotification& notification) {
          // The handler can run on executor threads, as in the last test, so the record needs a
          // lock. Most tests read the record right after ending a change, so they rely on delivery
          // before that call returns.
          std::lock_guard lock(mutex_);
          posted_.push_back(notification.to_string());
          completed_flags_.push_back(notification.completed());
        });
  }
  // The center outlives the fixture, and the handler holds `this`: left subscribed, it would write
  // into a destroyed object during a later test.
  ~ActivityTest() override { NotificationCenter::get_shared_instance().unsubscribe("ActivityTest", subscription_); }

  std::vector<std::string> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  ExecutorActivity activity_{"local_4"};
  std::mutex mutex_;
  std::vector<std::string> posted_;
  std::vector<bool> completed_flags_;
  Subscription subscription_;
};

// Two shapes of key: an item with a full native ID, shown as "(7, 0, 12)" in notifications, and
// one whose ID has no third part and which is told apart by its name, shown as "((2, 1),
// 'new.txt')".
const ExecutorItemKey kFile = item_key(NativeID(LocalNativeID{7, 0, 12}));
const ExecutorItemKey kNew = item_key(NativeID(LocalNativeID{2, 1, std::nullopt}), "new.txt");

TEST_F(ActivityTest, OverlappingChangesOnOneKeyPostOnceAtTheLastEnd) {
  activity_.begin(kFile);
  activity_.begin(kFile);
  // Two begins and one end leave one change open, so nothing may be posted yet and the key is
  // still held.
  activity_.completed(kFile);
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(activity_.is_in_progress_or_completed(kFile));
  activity_.completed(kFile);
  EXPECT_EQ(posted(), std::vector<std::string>{
                          "ItemNoLongerInProgressNotification(Pending activity completed on (7, 0, 12))"});
  EXPECT_TRUE(activity_.in_progress_items().empty());
  // Completed twice, listed once; cleared, no longer held.
  EXPECT_EQ(activity_.clear_completed_and_canceled_items(), std::vector<ExecutorItemKey>{kFile});
  EXPECT_FALSE(activity_.is_in_progress_or_completed(kFile));
  EXPECT_TRUE(activity_.clear_completed_and_canceled_items().empty());
}

TEST_F(ActivityTest, CancelPostsNotCompletedAndIsClearedOnce) {
  activity_.begin(kNew);
  activity_.cancel(kNew);
  // ASSERT rather than EXPECT: without exactly one notification, flagged as not completed, the
  // remaining checks would say little.
  ASSERT_EQ(completed_flags_, std::vector<bool>{false});
  EXPECT_EQ(posted(), std::vector<std::string>{
                          "ItemNoLongerInProgressNotification(Pending activity canceled on ((2, 1), 'new.txt'))"});
  // A canceled key is not held back.
  EXPECT_FALSE(activity_.is_in_progress_or_completed(kNew));
  EXPECT_EQ(activity_.clear_completed_and_canceled_items(), std::vector<ExecutorItemKey>{kNew});
}

TEST_F(ActivityTest, EndingAKeyThatWasNeverBegunChangesNothing) {
  // Another key is in progress on purpose, to show that the failed calls below leave it alone.
  activity_.begin(kNew);
  try {
    activity_.completed(kFile);
    FAIL() << "completed without begin";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot call complete or cancel on an item that wasn't in-progress");
  }
  EXPECT_THROW(activity_.cancel(kFile), ValueError);
  // kNew is still the one key in progress, and the refused kFile shows up neither as completed nor
  // among the keys to clear.
  const ExecutorActivity::DebugView view = activity_.debug_view();
  EXPECT_EQ(view.in_progress.size(), 1U);
  EXPECT_TRUE(view.completed.empty());
  EXPECT_TRUE(activity_.clear_completed_and_canceled_items().empty());
  EXPECT_TRUE(posted().empty());
}

TEST_F(ActivityTest, NotificationsCompareByAllFields) {
  // The left side spells out true and the right side leaves it out, so this also pins the default
  // of the completed flag.
  EXPECT_EQ(ItemNoLongerInProgressNotification("a", kFile, true), ItemNoLongerInProgressNotification("a", kFile));
  EXPECT_FALSE(ItemNoLongerInProgressNotification("a", kFile, true) == ItemNoLongerInProgressNotification("a", kFile, false));
  EXPECT_FALSE(ItemNoLongerInProgressNotification("a", kFile) == ItemNoLongerInProgressNotification("b", kFile));
}

// The monitor of a transaction: checks that the activity still holds the key while the shadow is
// written.
class RecordingMonitor final : public ExecutorTransactionMonitor {
 public:
  explicit RecordingMonitor(const ExecutorActivity& activity) : activity_(activity) {}
  void modify_native_state_from_opposite(const NativeID&, const NativeStateChanges& changes,
                                         std::optional<std::int64_t> sequence_id) override {
    // The test has one change open at a time, so a size of 1 means that its key has not been ended
    // yet; 0 would mean that the activity ended before the write.
    held_while_written = activity_.in_progress_items().size() == 1;
    deleted = changes.is_deleted == true;
    sequence = sequence_id;
  }
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr,
                                                                     std::optional<std::int64_t>) override {
    held_while_written = activity_.in_progress_items().size() == 1;
    // The 9 is arbitrary; the test looks for it in the result of completed_create, to see that the
    // monitor's state is passed back.
    return LocalItemState::make({.item_id = 9});
  }
  bool held_while_written = false;
  bool deleted = false;
  std::optional<std::int64_t> sequence;

 private:
  const ExecutorActivity& activity_;
};

TEST_F(ActivityTest, TransactionsWriteTheShadowBeforeTheActivityEnds) {
  RecordingMonitor monitor(activity_);
  ExecutorTransaction transaction(monitor, activity_);
  transaction.begin_change(kFile);
  // The deletion flag and the sequence number 55 have to reach the monitor as given.
  transaction.completed_change(kFile, NativeID(LocalNativeID{7, 0, 12}), NativeStateChanges{.is_deleted = true}, 55);
  EXPECT_TRUE(monitor.held_while_written);
  EXPECT_TRUE(monitor.deleted);
  EXPECT_EQ(monitor.sequence, 55);
  EXPECT_EQ(posted().size(), 1U);

  // Reset, so that the next check proves the create's own write and not the one before.
  monitor.held_while_written = false;
  transaction.begin_change(kNew);
  // The null native state is enough here, since RecordingMonitor does not look at it.
  const auto item_state = transaction.completed_create(kNew, nullptr);
  EXPECT_TRUE(monitor.held_while_written);
  EXPECT_EQ(item_state->item_id(), ItemID(LocalItemID{9}));
  // kFile and kNew: nothing was cleared between the two changes.
  EXPECT_EQ(activity_.completed_items().size(), 2U);
}

// Executor threads of the opposite side begin and end changes while the monitor thread asks and
// clears: every change that ended is announced once and cleared once.
// A handler of the notification may read the activity: the activity's lock is not held while it
// posts (it used to be, and a handler that asked the activity anything hung its thread).
TEST_F(ActivityTest, AHandlerMayReadTheActivityWhileItsNotificationIsDelivered) {
  // Written on the executor thread and read after join, so it needs no lock.
  std::vector<std::size_t> in_progress_seen;
  auto reader = NotificationCenter::get_shared_instance().subscribe<ItemNoLongerInProgressNotification>(
      "ActivityReader", [&](const ItemNoLongerInProgressNotification& notification) {
        // Reads the activity from inside the delivery. The key being announced has already left
        // the in-progress items but must still count as completed.
        in_progress_seen.push_back(activity_.in_progress_items().size());
        EXPECT_TRUE(activity_.is_in_progress_or_completed(notification.item()));
      });
  // Shared with the thread, so that the promise outlives this function if the thread has to be
  // detached.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> ended = finished->get_future();
  std::thread executor([this, finished] {
    activity_.begin(kFile);
    activity_.begin(kNew);
    activity_.completed(kFile);
    finished->set_value();
  });
  // A plain join would hang the whole test run on a deadlock; the bounded wait turns it into a
  // failure.
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    executor.detach();  // stuck on the activity's own lock
    FAIL() << "the handler could not read the activity";
  }
  executor.join();
  NotificationCenter::get_shared_instance().unsubscribe("ActivityReader", reader);
  EXPECT_EQ(in_progress_seen, std::vector<std::size_t>{1});  // kNew is still in progress
}

// Four threads begin and end changes while a fifth asks and clears. Each of the 4 * 300 = 1200
// changes must be posted once and cleared once, whichever pass of the clearing catches it.
TEST_F(ActivityTest, ExecutorsAndTheMonitorAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kChanges = 300;
  std::vector<std::thread> executors;
  std::atomic<bool> done{false};
  // Needs no atomic: the monitor thread alone adds to it until join, and this thread only
  // afterwards.
  std::size_t cleared = 0;
  std::thread monitor([&] {
    while (!done.load()) {
      // The answer depends on timing and is not checked; the call is there to read while others
      // write.
      activity_.is_in_progress_or_completed(kFile);
      cleared += activity_.clear_completed_and_canceled_items().size();
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    executors.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        // No two changes share a key: the first thread uses 1000 to 1299, the last 4000 to 4299.
        // Shared keys could overlap and post fewer times than there are changes.
        const ExecutorItemKey key = item_key(NativeID(LocalNativeID{static_cast<std::uint64_t>(1000 * (t + 1) + i), 0, 1}));
        activity_.begin(key);
        // Even steps complete and odd ones cancel, 150 of each per thread, so both ways of ending
        // run against the clearing.
        if (i % 2 == 0) {
          activity_.completed(key);
        } else {
          activity_.cancel(key);
        }
      }
    });
  }
  for (auto& executor : executors) executor.join();
  done.store(true);
  monitor.join();
  // Picks up what ended after the monitor's last pass. It has to follow the joins, or changes
  // still to come would be missed.
  cleared += activity_.clear_completed_and_canceled_items().size();
  EXPECT_EQ(posted().size(), static_cast<std::size_t>(kThreads * kChanges));
  EXPECT_EQ(cleared, static_cast<std::size_t>(kThreads * kChanges));
  EXPECT_TRUE(activity_.in_progress_items().empty());
}

}  // namespace
}  // namespace quarn
