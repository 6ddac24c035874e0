/*
 * Checks reader queues that each serve one kind of executor on top of a single shared event queue.
 * An event can be taken once it is ready and its dependencies have left; get() waits for that,
 * while get(false) throws at once. Pausing holds events back, and disposing ends waits with an
 * error.
 */
#include "sync/core/bounded_pausable_disposable_sync_event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "desktop_utils/errors.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue_test_support.h"

namespace quarn {
namespace {

using S = SyncEventState;
using E = test_support::LocalEvents;

constexpr std::string_view COMMAND = SyncEventExecutorType::COMMAND_SYNC_EVENTS;
constexpr std::string_view CONTENT = SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS;

class BoundedPausableDisposableSyncEventQueueTest : public test_support::SyncEventQueueFixture {
 protected:
  BoundedPausableDisposableSyncEventQueueTest()
      : queue_(make_queue()),
        content_(2, CONTENT, queue_),
        command_(1, COMMAND, queue_) {
    // Passes a wake-up from the shared queue to the reader queue of that kind. Without it, an
    // event made ready by an update on the shared queue would leave its reader waiting.
    queue_->set_reader_hook([this](std::string_view type) { (type == COMMAND ? command_ : content_).notify(); });
  }
  // A reader blocked in `get` of the reader queue, on a thread of its own.
  std::future<SyncEvents> reader(BoundedPausableDisposableSyncEventQueue& queue) {
    const int waiting = queue.waiting_readers();
    auto taken = std::async(std::launch::async, [&queue] { return queue.get(); });
    // Returns only once the new reader is counted as waiting, so that the next step of a test
    // really has to wake it.
    EXPECT_TRUE(testing::wait_until([&] { return queue.waiting_readers() > waiting; }));
    return taken;
  }

  // Declared first because both reader queues are initialized from it.
  std::shared_ptr<SyncEventQueue> queue_;
  BoundedPausableDisposableSyncEventQueue content_;
  BoundedPausableDisposableSyncEventQueue command_;
};

TEST_F(BoundedPausableDisposableSyncEventQueueTest, APutOfAReadyEventWakesAWaitingReader) {
  auto taken = reader(content_);
  auto file = E::create(1, 0, "a");
  content_.put_sync_event(file);
  EXPECT_EQ(taken.get(), SyncEvents{file});
  EXPECT_EQ(file->event_state(), S(S::IN_PROCESS));
  EXPECT_EQ(content_.qsize(), 0u);
}

TEST_F(BoundedPausableDisposableSyncEventQueueTest, AReaderWaitsForAnEventUntilItsLastDependencyLeaves) {
  auto folder = E::create(10, 0, "d", true);
  command_.put_sync_event(folder);
  EXPECT_EQ(command_.qsize(), 1u);
  auto taken = reader(content_);
  // The second number refers to folder 10, so this file depends on it.
  auto file = E::create(11, 10, "f");
  content_.put_sync_event(file);  // not ready: no reader is woken for it
  // The size leaves out events that cannot be taken yet, although the file is already queued.
  EXPECT_EQ(content_.qsize(), 0u);
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Taking the folder does not release the file; only its success in the next step does.
  EXPECT_EQ(command_.get(), SyncEvents{folder});
  queue_->update_sync_event(folder, S(S::SUCCEEDED));  // the reader hook wakes the content reader
  EXPECT_EQ(taken.get(), SyncEvents{file});
}

TEST_F(BoundedPausableDisposableSyncEventQueueTest, APausedQueueHandsOutNothingUntilResumed) {
  auto file = E::create(1, 0, "a");
  content_.pause();
  content_.put_sync_event(file);
  // A non-blocking read tells a paused queue from an empty one, even with an event ready.
  EXPECT_THROW(content_.get(false), QueuePausedError);
  auto taken = reader(content_);
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(file->event_state(), S(S::UNPROCESSED));
  content_.resume();
  EXPECT_EQ(taken.get(), SyncEvents{file});
  EXPECT_THROW(content_.get(false), QueueEmpty);
}

TEST_F(BoundedPausableDisposableSyncEventQueueTest, DisposingWakesReadersWithTheDisposedErrorAndRefusesPuts) {
  auto taken = reader(content_);
  content_.dispose();
  // The future rethrows here what get() threw on the reader's thread.
  EXPECT_THROW(taken.get(), QueueDisposedError);
  EXPECT_THROW(content_.put_sync_event(E::create(1, 0, "a")), QueueDisposedError);
  // The refused put must not have reached the shared queue either.
  EXPECT_TRUE(queue_->queued_events().empty());
}

TEST_F(BoundedPausableDisposableSyncEventQueueTest, AReaderOfOneKindTakesOnlyThatKind) {
  auto folder = E::create(10, 0, "d", true);
  // Put straight into the shared queue, so the event itself decides which reader may take it.
  queue_->put_sync_event(folder);
  EXPECT_THROW(content_.get(false), QueueEmpty);
  EXPECT_EQ(command_.get(false), SyncEvents{folder});
  EXPECT_THROW(BoundedPausableDisposableSyncEventQueue(1, "NO_SUCH_EXECUTORS", queue_), ValueError);
}

}  // namespace
}  // namespace quarn
