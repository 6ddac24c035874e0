#include "sync/core/ref_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "sync/core/pending_tree.h"

namespace quarn {
namespace {

using tracking_number::merge;
using tracking_number::split;
using Uids = std::vector<std::string>;

Uids sorted(Uids uids) {
  std::sort(uids.begin(), uids.end());
  return uids;
}

class RefCounterTest : public ::testing::Test {
 protected:
  void SetUp() override { tracking_number::configure(8); }
  RefCounter<std::string> counter;
};

TEST_F(RefCounterTest, AnItemIsReleasedWhenItsLastComponentIsDone) {
  const TrackingNumber a({150});
  const TrackingNumber b({190});
  counter.add_ref(merge(a, b), "u");
  EXPECT_EQ(counter.ref_count("u"), 2u);
  EXPECT_TRUE(counter.remove_ref(a).empty());
  EXPECT_EQ(counter.remove_ref(b), Uids({"u"}));
  EXPECT_EQ(counter.ref_count("u"), 0u);
  EXPECT_TRUE(counter.is_empty());
  EXPECT_TRUE(counter.remove_ref(TrackingNumber({777})).empty());  // never added
}

TEST_F(RefCounterTest, TheSameComponentCannotStartTwice) {
  counter.add_ref(TrackingNumber({150}), "u");
  EXPECT_THROW(counter.add_ref(merge(TrackingNumber({151}), TrackingNumber({150})), "v"), ValueError);
  EXPECT_EQ(counter.ref_count("v"), 0u);  // refused whole
  EXPECT_EQ(counter.ref_count("u"), 1u);
}

TEST_F(RefCounterTest, SplitInTwoReleasesAfterTheSecondShare) {
  const TrackingNumber number({150});
  counter.add_ref(number, "u");
  const auto halves = split(number, 2);
  EXPECT_TRUE(counter.remove_ref(halves[0]).empty());
  EXPECT_EQ(counter.ref_count("u"), 1u);
  EXPECT_EQ(counter.remove_ref(halves[1]), Uids({"u"}));
  EXPECT_TRUE(counter.is_empty());
}

TEST_F(RefCounterTest, SplitInThreeIsHandedOverShareByShare) {
  // u is referenced by 150 and 190; 150 splits three ways and share 2 finishes first.
  counter.add_ref(merge(TrackingNumber({150}), TrackingNumber({190})), "u");
  const auto thirds = split(TrackingNumber({150}), 3);
  EXPECT_TRUE(counter.remove_ref(thirds[1]).empty());
  EXPECT_EQ(counter.ref_count("u"), 3u);  // 1 of 3, 3 of 3 and 190
  EXPECT_TRUE(counter.remove_ref(thirds[0]).empty());
  EXPECT_TRUE(counter.remove_ref(TrackingNumber({190})).empty());
  EXPECT_EQ(counter.remove_ref(thirds[2]), Uids({"u"}));
  EXPECT_TRUE(counter.is_empty());
}

TEST_F(RefCounterTest, ReplaceUidMovesAndMergesReferences) {
  counter.add_ref(TrackingNumber({1}), "old");
  counter.add_ref(TrackingNumber({2}), "old");
  counter.add_ref(TrackingNumber({3}), "new");
  counter.replace_uid("old", "new");
  counter.replace_uid("absent", "new");
  EXPECT_EQ(counter.ref_count("old"), 0u);
  EXPECT_EQ(counter.ref_count("new"), 3u);
  counter.remove_ref(TrackingNumber({1}));
  counter.remove_ref(TrackingNumber({3}));
  EXPECT_EQ(counter.remove_ref(TrackingNumber({2})), Uids({"new"}));
}

// The item status tracker's use of both: a change that splits into two events, each shown pending
// on its file's chain until the last share finishes.
TEST_F(RefCounterTest, SplitChangeHandedOverInSharesDrivesThePendingTree) {
  PendingTree<std::string> tree;
  const TrackingNumber change = TrackingNumber::create();
  counter.add_ref(change, "a.txt");
  tree.add_pending_item("a.txt", {"docs", "root"});
  const auto shares = split(change, 2);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    for (const std::string& uid : counter.remove_ref(shares[i])) tree.remove_pending_item(uid, {"docs", "root"});
    EXPECT_EQ(tree.is_pending("root"), i + 1 < shares.size());
  }
}

// A change started on one item whose shares go to two items (the second share tracks another
// item): each item is released by the share that concerns it, and none stays referenced.
TEST_F(RefCounterTest, SplitSharedBetweenTwoItemsReleasesBoth) {
  const TrackingNumber change({150});
  counter.add_ref(change, "a");
  const auto shares = split(change, 2);
  counter.add_ref(shares[1], "b");
  EXPECT_TRUE(counter.remove_ref(shares[0]).empty());  // a is handed over to share 2
  EXPECT_EQ(counter.ref_count("a"), 1u);
  EXPECT_EQ(counter.ref_count("b"), 1u);
  EXPECT_EQ(sorted(counter.remove_ref(shares[1])), Uids({"a", "b"}));
  EXPECT_TRUE(counter.is_empty());
}

TEST_F(RefCounterTest, ReplaceUidKeepsAShareThatAlsoReferencesAnotherItem) {
  const TrackingNumber change({150});
  counter.add_ref(change, "a");
  const auto shares = split(change, 2);
  counter.add_ref(shares[1], "b");
  counter.remove_ref(shares[0]);
  counter.replace_uid("a", "a2");
  EXPECT_EQ(counter.ref_count("b"), 1u);
  EXPECT_EQ(sorted(counter.remove_ref(shares[1])), Uids({"a2", "b"}));
  EXPECT_TRUE(counter.is_empty());
}

}  // namespace
}  // namespace quarn
