// The upload preflight decision and the passed set, alone and under concurrent use.
#include "sync/core/quarn_server_api/upload_preflight_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quarn {
namespace {

// 1 MiB, 1024 × 1024. The bound is inclusive: a length of 1048576 is preflighted, one of 1048575
// is not.
constexpr std::uint64_t kThreshold = 1048576;

TEST(UploadPreflightStateTest, ThePreflightDecision) {
  const UploadItem item = NewFileUploadItem{"0", "a.txt"};
  struct Case {
    std::string name;
    bool forcing;
    bool out_of_space;
    std::uint64_t length;
    // Matters only together with passed_before: the two must both hold for a preflight to be left
    // out.
    bool skip_during_retry;
    bool passed_before;
    bool preflighted;
  };
  // The rows pin one rule: preflight when the length reaches the threshold, or when forcing and
  // out of space hold together, unless the item has passed before and retries skip it. Forcing
  // alone or a full account alone changes nothing for a small file, and even an empty file is
  // preflighted when both hold.
  const std::vector<Case> table = {
      {"small, not forced", false, false, 500 * 1024, false, false, false},
      {"one byte under the threshold", false, false, kThreshold - 1, false, false, false},
      {"exactly the threshold", false, false, kThreshold, false, false, true},
      {"large", false, false, 2 * kThreshold, false, false, true},
      {"small, forced, room in the account", true, false, 10, false, false, false},
      {"small, forced, out of space", true, true, 10, false, false, true},
      {"empty, forced, out of space", true, true, 0, false, false, true},
      {"small, out of space but not forced", false, true, 10, false, false, false},
      {"large, forced, room in the account", true, false, 2 * kThreshold, false, false, true},
      {"large, passed before, retries preflighted", false, false, 2 * kThreshold, false, true, true},
      {"large, passed before, retries skip it", false, false, 2 * kThreshold, true, true, false},
      {"forced out of space, passed before, retries skip it", true, true, 10, true, true, false},
      {"large, not passed, retries skip nothing", false, false, 2 * kThreshold, true, false, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // A new state for each row, since the out-of-space note and the passed set would otherwise
    // carry over into the next one.
    UploadPreflightState state(c.forcing, kThreshold);
    if (c.out_of_space) state.note_out_of_space();
    if (c.passed_before) state.add_passed(item);
    EXPECT_EQ(state.should_preflight(item, c.length, c.skip_during_retry), c.preflighted);
  }
}

TEST(UploadPreflightStateTest, ItemsOfNewFilesAndNewVersionsAreDistinct) {
  UploadPreflightState state(false, kThreshold);
  // add_passed answers whether the item was new to the set, so the repeat below gives false and
  // leaves the count alone.
  EXPECT_TRUE(state.add_passed(NewFileUploadItem{"0", "a.txt"}));
  EXPECT_FALSE(state.add_passed(NewFileUploadItem{"0", "a.txt"}));
  EXPECT_TRUE(state.add_passed(NewFileUploadItem{"1", "a.txt"}));
  EXPECT_TRUE(state.add_passed(NewFileUploadItem{"0", "b.txt"}));
  // A plain string is the other alternative of UploadItem. It holds the same "0" as the parent id
  // above, yet must count as an item of its own: five adds with one duplicate make 4.
  EXPECT_TRUE(state.add_passed(std::string("0")));
  EXPECT_EQ(state.passed_count(), 4u);
  state.remove_passed(NewFileUploadItem{"0", "a.txt"});
  EXPECT_FALSE(state.is_passed(NewFileUploadItem{"0", "a.txt"}));
  EXPECT_TRUE(state.is_passed(std::string("0")));
  EXPECT_EQ(upload_item_text(NewFileUploadItem{"12", "a b.txt"}), "('12', 'a b.txt')");
  EXPECT_EQ(upload_item_text(std::string("34")), "'34'");
}

TEST(UploadPreflightStateTest, CompleteEmptiesThePassedSetAndEndsForcingForGood) {
  UploadPreflightState state(true, kThreshold);
  state.add_passed(std::string("7"));
  state.sync_status_complete();
  EXPECT_FALSE(state.is_forcing());
  EXPECT_EQ(state.passed_count(), 0u);
  // Ten bytes are far below the threshold, so only forcing could ask for a preflight here.
  EXPECT_FALSE(state.should_preflight(std::string("7"), 10, false));
  state.note_out_of_space();
  EXPECT_FALSE(state.should_preflight(std::string("7"), 10, false)) << "the account's space forces nothing now";
  state.sync_status_complete();
  EXPECT_FALSE(state.is_forcing());
}

TEST(UploadPreflightStateTest, ManyUploadersAndACompleteStatusAtOnce) {
  UploadPreflightState state(true, kThreshold);
  constexpr int kThreads = 8;
  constexpr int kItems = 500;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kItems; ++i) {
        // The thread's number is the parent id, so no two threads touch the same item: 8 × 500 =
        // 4000 distinct ones.
        const UploadItem item = NewFileUploadItem{std::to_string(t), fmt::format("{}.txt", i)};
        if (state.should_preflight(item, 10, true)) state.add_passed(item);
        state.remove_passed(item);
      }
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    state.sync_status_complete();
  });
  // The threads spin until this store, so that the uploaders and the complete status overlap
  // instead of running in creation order.
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(state.passed_count(), 0u);
  EXPECT_FALSE(state.is_forcing());
}

}  // namespace
}  // namespace quarn
