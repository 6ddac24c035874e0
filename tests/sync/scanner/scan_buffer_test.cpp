/*
 * Checks FullScanBuffer, which hands out what a scan meets and then a delete for each shadow id
 * the scan did not meet. The test subclass replaces its hooks with a scripted walk, a fixed
 * verdict on its success and a stop on failure. Each test starts the buffer and drains it through
 * `run`, because the verdict and the deletes come only after the walk has ended.
 */
#include "sync/scanner/scan_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/native_state_samples.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;

ScannedItemPtr seen(std::uint64_t inode) {
  const LocalNativeID id = file_native_id(inode);
  return std::make_shared<const ScannedItem>(ScannedItemType::NEW_STATE, id,
                                             test_support::local_native_state(id, folder_native_id(1), "f"));
}

class ListScan final : public Scan {
 public:
  explicit ListScan(std::deque<ScannedItemPtr> items) : items_(std::move(items)) {}
  // An empty optional ends the scan; it is distinct from an optional that holds a null pointer.
  std::optional<ScannedItemPtr> next_item() override {
    if (items_.empty()) return std::nullopt;
    ScannedItemPtr item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::deque<ScannedItemPtr> items_;
};

// A full scan over a fixed shadow whose walk meets the given items and ends as told.
class TestFullScanBuffer final : public FullScanBuffer {
 public:
  TestFullScanBuffer(std::vector<NativeID> shadow, std::deque<ScannedItemPtr> walk, bool succeeds)
      : FullScanBuffer([shadow] { return shadow; }, "Local"), walk_(std::move(walk)), succeeds_(succeeds) {}

  int failed_scans = 0;

 protected:
  // Copies the list, so a second `start` walks the same items again instead of an emptied queue.
  std::unique_ptr<Scan> get_scan() override { return std::make_unique<ListScan>(walk_); }
  bool scan_completed_successfully() override { return succeeds_; }
  // Ends the buffer on the first failure, so later `next` calls return null and the count stays at
  // 1.
  void handle_failed_scan() override {
    ++failed_scans;
    stop();
  }
  ScannedItemPtr delete_item_for(const NativeID& native_id) override {
    return std::make_shared<const ScannedItem>(ScannedItemType::DELETED_STATE, native_id, nullptr);
  }

 private:
  std::deque<ScannedItemPtr> walk_;
  bool succeeds_;
};

// Every item handed out until the buffer returns null, as "new:<inode>" or "deleted:<inode>".
std::vector<std::string> run(ScanBuffer& buffer) {
  std::vector<std::string> out;
  while (ScannedItemPtr item = buffer.next()) {
    out.push_back((item->is_deleted_state() ? "deleted:" : "new:") +
                  std::to_string(std::get<LocalNativeID>(item->native_id()).inode));
  }
  return out;
}

std::vector<NativeID> shadow_of(std::initializer_list<std::uint64_t> inodes) {
  std::vector<NativeID> ids;
  for (std::uint64_t inode : inodes) ids.emplace_back(file_native_id(inode));
  return ids;
}

TEST(FullScanBufferTest, AWalkThatMetSomeItemsHandsThemOutThenOneDeleteForEachMissingOne) {
  TestFullScanBuffer buffer(shadow_of({1, 2, 3}), {seen(1), seen(3)}, true);
  EXPECT_FALSE(buffer.started());
  buffer.start();
  EXPECT_TRUE(buffer.started());
  // The shadow holds 1, 2 and 3 and the walk meets 1 and 3, so 2 alone gets a delete, after the
  // last new item.
  EXPECT_EQ(run(buffer), (std::vector<std::string>{"new:1", "new:3", "deleted:2"}));
  EXPECT_TRUE(buffer.completed_scan());
  EXPECT_FALSE(buffer.started()) << "stopped after the last delete";
  EXPECT_EQ(buffer.next(), nullptr);
}

TEST(FullScanBufferTest, AWalkThatDidNotSucceedHandsOutNoDeletes) {
  TestFullScanBuffer buffer(shadow_of({1, 2, 3}), {seen(1)}, false);
  buffer.start();
  // Ids 2 and 3 were not met either, but a failed walk does not prove them gone, so no delete
  // follows.
  EXPECT_EQ(run(buffer), (std::vector<std::string>{"new:1"}));
  EXPECT_FALSE(buffer.completed_scan());
  EXPECT_EQ(buffer.failed_scans, 1);
  EXPECT_EQ(buffer.next(), nullptr);
  EXPECT_EQ(buffer.failed_scans, 1) << "a stopped buffer hands out nothing more";
}

TEST(FullScanBufferTest, ANewStartForgetsTheLastWalk) {
  TestFullScanBuffer buffer(shadow_of({1, 2}), {seen(1), seen(2)}, true);
  buffer.start();
  EXPECT_EQ(run(buffer), (std::vector<std::string>{"new:1", "new:2"}));
  buffer.start();
  // The flag left true by the first drain must be false again once the second walk begins.
  EXPECT_FALSE(buffer.completed_scan());
  EXPECT_EQ(run(buffer), (std::vector<std::string>{"new:1", "new:2"}));
}

}  // namespace
}  // namespace quarn
