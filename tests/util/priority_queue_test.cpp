/*
 * Pushes, replaces and removes entries, then drains the queue and compares the order. The highest
 * priority comes first by default and the lowest when the queue is built with false; equal
 * priorities leave in push order.
 */
#include "util/priority_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace {

// The loop ends at the nullopt that pop returns once nothing is left, so the caller's queue is
// empty afterwards.
template <typename Q>
std::vector<std::string> drain(Q& queue) {
  std::vector<std::string> order;
  while (auto entry = queue.pop()) order.push_back(entry->first);
  return order;
}

TEST(PriorityQueueTest, DescendingOrderTiesReplacementAndRemoval) {
  PriorityQueue<std::string, int> queue;
  queue.push("a", 1);
  queue.push("b", 3);
  queue.push("c", 3);
  // b and c tie at 3, and b was pushed first.
  EXPECT_EQ(queue.peek(), std::make_pair(std::string("b"), 3));

  queue.push("a", 5);  // replaces a's entry
  EXPECT_EQ(queue.peek(), std::make_pair(std::string("a"), 5));
  EXPECT_EQ(queue.size(), 3u);
  queue.remove("a");
  queue.remove("b");
  EXPECT_EQ(queue.peek(), std::make_pair(std::string("c"), 3));
  EXPECT_THROW(queue.remove("b"), KeyError);
  EXPECT_EQ(drain(queue), std::vector<std::string>({"c"}));
  EXPECT_EQ(queue.peek(), std::nullopt);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(PriorityQueueTest, PushOrderDecidesAmongEqualPriorities) {
  PriorityQueue<std::string, int> queue;
  queue.push("a", 1);
  queue.push("b", 3);
  queue.push("c", 3);
  EXPECT_EQ(drain(queue), std::vector<std::string>({"b", "c", "a"}));

  PriorityQueue<std::string, double> ascending(false);
  for (const char* name : {"x", "y", "z"}) ascending.push(name, 2.5);
  ascending.push("w", 0.5);
  ascending.push("x", 9.0);  // x moves to the end
  EXPECT_EQ(drain(ascending), std::vector<std::string>({"w", "y", "z", "x"}));
}

TEST(PriorityQueueTest, ManyReplacementsKeepOneLiveEntryPerItem) {
  PriorityQueue<int, int> queue(false);
  for (int round = 0; round < 200; ++round) {
    // Priorities rise by 10 per round, so each later push replaces a lower one. Round 199 leaves
    // item 0 at 1999 and item 9 at 1990, which is why 9 drains first.
    for (int item = 0; item < 10; ++item) queue.push(item, round * 10 + (9 - item));
  }
  EXPECT_EQ(queue.size(), 10u);
  std::vector<int> order;
  while (auto entry = queue.pop()) {
    order.push_back(entry->first);
    EXPECT_EQ(entry->second, 1990 + (9 - entry->first));
  }
  EXPECT_EQ(order, std::vector<int>({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

}  // namespace
}  // namespace quarn
