#include "util/interruptible_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/thread_test_utils.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(InterruptibleQueueTest, GetWaitsOnceAndRaisesEmptyAfterTheTimeout) {
  InterruptibleQueue<int> queue;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(queue.get(true, Seconds(0.05)), QueueEmpty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_THROW(queue.get(false), QueueEmpty);
  queue.put(4);
  EXPECT_EQ(queue.get(true, Seconds(0.05)), 4);
}

TEST(InterruptibleQueueTest, InterruptWakesAWaitingReaderWithoutAnItem) {
  InterruptibleQueue<int> queue;
  std::atomic<bool> empty{false};
  std::thread reader([&] {
    try {
      queue.get(true, Seconds(60));
    } catch (const QueueEmpty&) {
      empty = true;
    }
  });
  // Interrupt until the reader has left (it may not be waiting yet when the first one comes, and
  // an interrupt with nobody waiting is not remembered).
  ASSERT_TRUE(quarn::testing::wait_until([&] {
    queue.interrupt_pending_get_request();
    return empty.load();
  }));
  reader.join();

  // Nobody waits now: the interrupts above are forgotten, and a put is taken at once.
  queue.put(9);
  EXPECT_EQ(queue.get(true, Seconds(0.01)), 9);
}

TEST(InterruptibleQueueTest, PutWakesAWaitingReaderWithTheItem) {
  InterruptibleQueue<int> queue;
  std::atomic<int> value{-1};
  std::thread reader([&] { value = queue.get(); });
  std::this_thread::sleep_for(10ms);
  queue.put(5);
  reader.join();
  EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace quarn
