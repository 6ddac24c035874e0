/*
 * Checks a buffer that parks scanned items under a key until that key is released, then hands them
 * out through `next`. Each case runs its steps on a new buffer and compares what is still held,
 * what is released and what `next` returns. The main rule behind the cases is that a native id
 * sits in at most one place, so holding or removing it cancels its earlier hold or release.
 */
#include "sync/scanner/scanned_items_held_on_pending_change_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/native_state_samples.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;

ScannedItemPtr new_state(std::uint64_t inode, std::string name = "a.txt") {
  const LocalNativeID id = file_native_id(inode);
  return std::make_shared<const ScannedItem>(ScannedItemType::NEW_STATE, id,
                                             test_support::local_native_state(id, folder_native_id(1), name));
}

// Keys come in two forms: an item's own id, or a parent folder plus a name. The parent is folder
// 1, the one `new_state` gives its items, so `by_location("a.txt")` names the place of a default
// item.
HoldKey by_id(std::uint64_t inode) { return item_key(NativeID(file_native_id(inode))); }
HoldKey by_location(std::string name) { return item_key(NativeID(folder_native_id(1)), std::move(name)); }

// The native ids handed out by `next` until it signals the end.
std::set<std::uint64_t> drain(ScannedItemsHeldOnPendingChangeBuffer& buffer) {
  // A set, so the checks do not depend on the order in which released items come out.
  std::set<std::uint64_t> inodes;
  while (ScannedItemPtr item = buffer.next()) inodes.insert(std::get<LocalNativeID>(item->native_id()).inode);
  return inodes;
}

TEST(ScannedItemsHeldOnPendingChangeBufferTest, HoldReleaseRemoveAndKeyOfId) {
  struct Case {
    std::string name;
    std::function<void(ScannedItemsHeldOnPendingChangeBuffer&)> steps;
    std::set<std::uint64_t> released;  // what `next` hands out afterwards
    std::vector<std::uint64_t> held;   // native ids still held
    std::vector<std::uint64_t> not_held;
  };
  const std::vector<Case> cases = {
      {"a held item is not handed out before its key is released",
       [](auto& b) { b.hold(by_id(10), new_state(10)); }, {}, {10}, {}},
      {"releasing its key hands it out once",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.release({by_id(10)});
       },
       {10}, {}, {10}},
      {"X held under K then under L is held under L only",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         // The second hold moves item 10 to the location key, so releasing its id key below finds
         // nothing to hand out.
         b.hold(by_location("a.txt"), new_state(10));
         b.release({by_id(10)});
       },
       {}, {10}, {}},
      {"X then Y under the same key leaves Y, and releasing the key releases Y only",
       [](auto& b) {
         b.hold(by_location("a.txt"), new_state(10));
         // A key holds one item: 11 displaces 10, which is dropped and not released.
         b.hold(by_location("a.txt"), new_state(11));
         b.release({by_location("a.txt")});
       },
       {11}, {}, {10, 11}},
      {"releasing a key that holds nothing changes nothing",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.release({by_id(99), by_location("other")});
       },
       {}, {10}, {}},
      {"a released item is dropped when its native id is held again",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.release({by_id(10)});
         // The new hold takes 10 back out of the released items, so `next` has nothing to return.
         b.hold(by_location("a.txt"), new_state(10));
       },
       {}, {10}, {}},
      {"a released item is dropped when its native id is removed",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.hold(by_id(11), new_state(11));
         b.release({by_id(10), by_id(11)});
         b.remove(NativeID(file_native_id(10)));
       },
       {11}, {}, {10, 11}},
      {"removing a native id drops its held item and its key",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.remove(NativeID(file_native_id(10)));
         // The key went with the item, so this release has nothing to hand out.
         b.release({by_id(10)});
       },
       {}, {}, {10}},
      {"clear empties everything",
       [](auto& b) {
         b.hold(by_id(10), new_state(10));
         b.hold(by_id(11), new_state(11));
         b.release({by_id(11)});
         b.clear();
       },
       {}, {}, {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannedItemsHeldOnPendingChangeBuffer buffer;
    c.steps(buffer);
    EXPECT_EQ(buffer.has_held_items(), !c.held.empty());
    for (std::uint64_t inode : c.held) EXPECT_NE(buffer.get_scanned_item_on_hold(NativeID(file_native_id(inode))), nullptr);
    // Released items count as not held: the lookup by id finds only those still waiting for their
    // key.
    for (std::uint64_t inode : c.not_held) EXPECT_EQ(buffer.get_scanned_item_on_hold(NativeID(file_native_id(inode))), nullptr);
    EXPECT_EQ(buffer.has_released_items(), !c.released.empty());
    // Drained last, because `next` consumes the released items that the checks above look at.
    EXPECT_EQ(drain(buffer), c.released);
    EXPECT_FALSE(buffer.has_released_items());
    EXPECT_EQ(buffer.next(), nullptr) << "end of items";
  }
}

TEST(ScannedItemsHeldOnPendingChangeBufferTest, IsHoldingAnswersByKey) {
  ScannedItemsHeldOnPendingChangeBuffer buffer;
  buffer.hold(by_location("a.txt"), new_state(10));
  EXPECT_TRUE(buffer.is_holding(by_location("a.txt")));
  // Item 10 is held, but under its location, and the question is about the key, not the item.
  EXPECT_FALSE(buffer.is_holding(by_id(10)));
  buffer.release({by_location("a.txt")});
  EXPECT_FALSE(buffer.is_holding(by_location("a.txt")));
}

}  // namespace
}  // namespace quarn
