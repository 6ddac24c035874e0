// Multievent, SafeCollection, SequenceIDGenerator and HighWaterMark.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/errors.h"
#include "util/high_water_mark.h"
#include "util/multievent.h"
#include "util/safe_collection.h"
#include "util/sequence_id_generator.h"

namespace quarn {
namespace {

// A new event starts out cleared, so the first wait runs into its timeout and returns false. Each
// named clear adds its name to a set of reasons, and the event counts as set only while that set
// is empty.
TEST(MultieventTest, SetOnlyWhenEveryReasonIsGone) {
  Multievent event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(Seconds(0.01)));
  event.set();
  EXPECT_TRUE(event.is_set());

  // Two reasons are now outstanding: set("x") removes one and leaves {"y"}, so the event stays
  // cleared until set("y").
  event.clear("x");
  event.clear("y");
  event.set("x");
  EXPECT_FALSE(event.is_set());
  EXPECT_EQ(event.reasons(), std::set<std::string>({"y"}));
  event.set("y");
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait(Seconds(0)));

  event.clear();
  event.clear("x");
  event.set();  // without a reason: whatever was added
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.reasons().empty());
}

// The set may come before or after the waiter reaches wait, and wait has to return true in both
// cases. The 60 seconds are only a limit, so that a lost wake-up ends in a failure and not in a
// hanging join.
TEST(MultieventTest, WaiterWakesWhenTheLastReasonGoes) {
  Multievent event;
  event.clear("paused");
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = event.wait(Seconds(60)); });
  event.set("paused");
  waiter.join();
  EXPECT_TRUE(woke);
}

// The returned set holds only what really changed: "b" is already present at the second add, and
// "z" was never there to remove.
TEST(SafeCollectionTest, AddAndRemoveReportWhatChanged) {
  SafeCollection<std::string> collection;
  EXPECT_EQ(collection.add_items(std::vector<std::string>{"a", "b"}), (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_EQ(collection.add_items(std::vector<std::string>{"b", "c"}), (std::unordered_set<std::string>{"c"}));
  EXPECT_TRUE(collection.contains("a"));
  EXPECT_EQ(collection.remove_items(std::vector<std::string>{"a", "z"}), (std::unordered_set<std::string>{"a"}));
  EXPECT_FALSE(collection.contains("a"));
  // safe_iter hands out a snapshot, so adding "d" afterwards doesn't show in the copy.
  auto copy = collection.safe_iter();
  collection.add_items(std::vector<std::string>{"d"});
  EXPECT_EQ(copy, (std::unordered_set<std::string>{"b", "c"}));
}

TEST(SequenceIDGeneratorTest, NeverLowersAndCountsOnFromTheHighest) {
  // update_highest_sequence_id only ever raises: 7 is below 10, so the next id is 11, while 20
  // makes it 21. set_highest_sequence_id overrides in either direction, so 3 leads to 4.
  SequenceIDGenerator generator(10);
  generator.update_highest_sequence_id(7);
  EXPECT_EQ(generator.get_next_sequence_id(), 11);
  generator.update_highest_sequence_id(20);
  EXPECT_EQ(generator.get_next_sequence_id(), 21);
  generator.set_highest_sequence_id(3);
  EXPECT_EQ(generator.get_next_sequence_id(), 4);
}

TEST(SequenceIDGeneratorTest, IdsDrawnOnManyThreadsAreDistinct) {
  SequenceIDGenerator generator;
  std::vector<std::vector<std::int64_t>> drawn(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so the generator is the only thing shared. The outer
  // vector has its full size before the threads start, which keeps the captured references valid.
  for (auto& ids : drawn) {
    threads.emplace_back([&generator, &ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(generator.get_next_sequence_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.rbegin(), 4000);
}

TEST(HighWaterMarkTest, AdvancesOverContiguousValues) {
  // The mark is 5 and 8 waits beyond it. Adding 6 moves the mark to 6, but 8 must wait for 7,
  // which then carries the mark straight to 8.
  HighWaterMark mark(5, {8});
  mark.add(6);
  EXPECT_EQ(mark.high_water_mark(), 6);
  EXPECT_EQ(mark.beyond_high_water_mark(), std::vector<std::int64_t>({8}));
  mark.add(7);
  EXPECT_EQ(mark.high_water_mark(), 8);
  EXPECT_TRUE(mark.beyond_high_water_mark().empty());
  try {
    mark.add(8);
    FAIL() << "add at the mark was accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "8 is not lower than 8. ");
  }
  // A value at or below the mark is refused, not ignored as a duplicate.
  EXPECT_THROW(mark.add(2), ValueError);

  // Values beyond a gap may come in any order and are listed ascending. Adding 9 joins up with 10,
  // while 12 stays because 11 is missing.
  mark.add(12);
  mark.add(10);
  EXPECT_EQ(mark.beyond_high_water_mark(), std::vector<std::int64_t>({10, 12}));
  mark.add(9);
  EXPECT_EQ(mark.high_water_mark(), 10);
  EXPECT_EQ(mark.beyond_high_water_mark(), std::vector<std::int64_t>({12}));
}

TEST(HighWaterMarkTest, InitialValuesThatCloseTheGapAdvanceTheMark) {
  // The constructor closes gaps as add does, whatever the order of the values: 6 and 7 are taken
  // in, 9 waits for 8. A value equal to the mark is refused here too.
  HighWaterMark mark(5, {7, 6, 9});
  EXPECT_EQ(mark.high_water_mark(), 7);
  EXPECT_EQ(mark.beyond_high_water_mark(), std::vector<std::int64_t>({9}));
  EXPECT_THROW(HighWaterMark(5, {5}), ValueError);
}

}  // namespace
}  // namespace quarn
