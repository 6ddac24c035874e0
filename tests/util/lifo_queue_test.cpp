// The download request queue's order and its count of unfinished requests.
#include "util/lifo_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quarn {
namespace {

// An item put in between jumps ahead of older ones: 4 is taken before 2, which has waited longer.
TEST(LifoQueueTest, TheNewestItemIsTakenFirst) {
  LifoQueue<int> queue;
  for (int i = 1; i <= 3; ++i) queue.put(i);
  EXPECT_EQ(queue.get(), 3);
  queue.put(4);
  EXPECT_EQ(queue.get(), 4);
  EXPECT_EQ(queue.get(), 2);
  EXPECT_EQ(queue.get(), 1);
  // Without the false argument, get would wait for an item that nobody puts.
  EXPECT_THROW(queue.get(false), QueueEmpty);
}

TEST(LifoQueueTest, AnItemCountsAsUnfinishedUntilItIsMarkedDone) {
  LifoQueue<int> queue;
  queue.put(1);
  queue.put(2);
  EXPECT_EQ(queue.unfinished_tasks(), 2u);
  queue.get();
  EXPECT_EQ(queue.unfinished_tasks(), 2u);  // taken and being served
  queue.task_done();
  EXPECT_EQ(queue.unfinished_tasks(), 1u);
  queue.get();
  queue.task_done();
  EXPECT_EQ(queue.unfinished_tasks(), 0u);
  // Marking more items done than were put is an error and does not wrap the unsigned count around.
  EXPECT_THROW(queue.task_done(), std::logic_error);
}

TEST(LifoQueueTest, DiscardedItemsLeaveTheQueueAndTheCountOfUnfinishedItems) {
  LifoQueue<int> queue;
  for (int i : {1, 0, 2, 0, 3}) queue.put(i);
  queue.get();  // 3, being served
  // Five items were put, and taking 3 leaves the count at five. Discarding the two zeros lowers it
  // to three, with no call of task_done for them.
  EXPECT_EQ(queue.discard_if([](int i) { return i == 0; }), 2u);
  EXPECT_EQ(queue.unfinished_tasks(), 3u);  // 1 and 2 waiting, 3 being served
  EXPECT_EQ(queue.discard_if([](int i) { return i == 0; }), 0u);
  // Discarding from the middle keeps the order of the items that stay.
  EXPECT_EQ(queue.get(), 2);
  EXPECT_EQ(queue.get(), 1);
  EXPECT_EQ(queue.unfinished_tasks(), 3u);
}

}  // namespace
}  // namespace quarn
