/*
 * Exercises the scanner that turns drive events into scanned items, together with the state store
 * that remembers how far those events were processed. A test puts events into a scripted source,
 * reads items from the scanner and reports events as done through the store. The store keeps a
 * mark, up to which everything is done, and the positions done above it. restart() reopens the
 * same database file, so only stored state passes from one run to the next. It has to come first
 * in a test, because the constructor leaves store, source and scanner empty.
 */
#include "sync/scanner/local/morvik/morvik_local_fs_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/db_test_support.h"
#include "support/scripted_drive.h"
#include "sync/adapter/executor_activity.h"
#include "sync/core/adapter_id.h"
#include "sync/core/morvik_local_state_store.h"
#include "table_schemas/local_state.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using test_support::drive_node;
constexpr const char* kLocal = "local_6";

// Builds a creation: the old node is empty and the new one has node id `id + 100` under parent 2,
// so event 4 describes node 104. Event ids and node ids thus cannot be mixed up in an expectation.
MorvikFileLevelEvent create(std::int64_t id, const std::string& vpath) {
  return MorvikFileLevelEvent{.event_id = id, .old_node = MorvikNodeMetadata{}, .new_node = drive_node(id + 100, 2, vpath)};
}

class MorvikLocalFSScannerTest : public test_support::DBTest {
 protected:
  MorvikLocalFSScannerTest() {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}});
  }
  ~MorvikLocalFSScannerTest() override {
    // The scanner holds a plain pointer to the store, so it goes first, and the database is closed
    // only when nobody uses it.
    scanner_.reset();
    store_.reset();
    LocalStateDBModel::close();
  }

  // A new run: the store opens the file again and a new scanner reads its mark.
  void restart() {
    // Same order as in the destructor. On the first call both pointers are null and the resets do
    // nothing.
    scanner_.reset();
    store_.reset();
    LocalStateDBModel::close();
    store_ = std::make_unique<MorvikLocalStateStore>(kLocal, db_path_, nullptr);
    source_ = std::make_shared<test_support::ScriptedFLESource>();
    scanner_ = std::make_unique<MorvikLocalFSScanner>(MorvikLocalFSScannerArguments{
        .adapter_id = kLocal,
        .executor_activity = &activity_,
        .root_item_id = ItemID(LocalItemID(0)),
        .status_changed_callback = [] {},
        .state_store = store_.get(),
        .fle_source = source_,
        .sync_root_vpath = "/Quarn Sync"});
  }
  // The stream positions of the items the scanner hands out for the events put.
  std::vector<std::int64_t> positions_handed_out() {
    std::vector<std::int64_t> positions;
    // The first null item ends the loop, so events have to be put before this call. The reference
    // cast throws if an item is of another type, and value() throws if it has no position.
    while (ScannedItemPtr item = scanner_->get_next_scanned_item(0.05)) {
      positions.push_back(dynamic_cast<const MorvikLocalScannedItem&>(*item).stream_position().value());
    }
    return positions;
  }
  // The change made from the event at `position` is done (its sync event was stored).
  void process(std::int64_t position) {
    const TrackingNumber number = TrackingNumber::create();
    // Tracking ties the number to the position, and discarding the number is what lets the store
    // count the position as done.
    store_->start_tracking_fle(number, position);
    store_->discard_fle(number);
  }

  std::string db_path_ = path("local_state_store.db");
  ExecutorActivity activity_{kLocal};
  std::unique_ptr<MorvikLocalStateStore> store_;
  std::shared_ptr<test_support::ScriptedFLESource> source_;
  std::unique_ptr<MorvikLocalFSScanner> scanner_;
};

TEST_F(MorvikLocalFSScannerTest, AfterARestartTheEventsProcessedBeforeAreDropped) {
  restart();
  for (const std::int64_t id : {1, 2, 3, 4, 5}) source_->put(create(id, "/Quarn Sync/f" + std::to_string(id)));
  EXPECT_EQ(positions_handed_out(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  for (const std::int64_t id : {1, 2, 3, 5}) process(id);  // 4 is still in the pipeline when the run ends

  restart();
  // 1, 2 and 3 are done without a gap, so the mark is 3. 5 is done too, but 4 is not, so 5 is
  // remembered apart from the mark.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{3, {5}}));
  // The drive offers everything after the mark it was told of again, and new events follow.
  for (const std::int64_t id : {4, 5, 6}) source_->put(create(id, "/Quarn Sync/f" + std::to_string(id)));
  // 4 lies above the mark and was not done, so it comes out again. 5 is in the remembered set and
  // is dropped.
  EXPECT_EQ(positions_handed_out(), (std::vector<std::int64_t>{4, 6}));
}

TEST_F(MorvikLocalFSScannerTest, EventsItDropsMoveTheMarkPastThem) {
  restart();
  source_->put(create(1, "/Elsewhere/x"));   // outside the sync folder
  source_->put(create(2, "/Quarn Sync"));    // the sync folder itself
  source_->put(MorvikFileLevelEvent{.event_id = 3});  // no node on either side
  source_->put(create(4, "/Quarn Sync/kept"));
  EXPECT_EQ(positions_handed_out(), (std::vector<std::int64_t>{4}));
  // Nothing reported 1 to 3 as done, yet the mark is 3: dropping an event settles it. 4 was handed
  // out and holds the mark until process(4).
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{3, {}}));
  process(4);
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{4, {}}));
}

TEST_F(MorvikLocalFSScannerTest, EventsBecomeScannedItemsWithTheStateBeforeAndAfter) {
  restart();
  const MorvikNodeMetadata before = drive_node(7, 2, "/Quarn Sync/a.txt");
  MorvikNodeMetadata after = before;
  after.vpath = "/Quarn Sync/b.txt";
  after.name = "b.txt";
  source_->put(MorvikFileLevelEvent{.event_id = 1, .old_node = MorvikNodeMetadata{}, .new_node = before});
  source_->put(MorvikFileLevelEvent{.event_id = 2, .old_node = before, .new_node = after});
  source_->put(MorvikFileLevelEvent{.event_id = 3, .old_node = after, .new_node = MorvikNodeMetadata{}});
  // The new path lies outside the sync folder, so this move has to come out as a deletion under
  // the old path.
  source_->put(MorvikFileLevelEvent{.event_id = 4, .old_node = after, .new_node = drive_node(7, 2, "/Out/b.txt")});

  auto next = [&] {
    ScannedItemPtr item = scanner_->get_next_scanned_item(0.05);
    EXPECT_NE(item, nullptr);
    return std::dynamic_pointer_cast<const MorvikLocalScannedItem>(item);
  };
  const auto created = next();
  EXPECT_EQ(created->scanned_item_type(), ScannedItemType::NEW_STATE);
  EXPECT_EQ(created->old_native_state(), nullptr);
  EXPECT_EQ(created->path(), "/Quarn Sync/a.txt");
  EXPECT_EQ(created->native_state()->parent_native_id(), NativeID(build_local_native_id(2, NativeItemType::FOLDER, 0)));
  const auto renamed = next();
  EXPECT_EQ(renamed->native_state()->name(), "b.txt");
  EXPECT_EQ(renamed->old_native_state()->name(), "a.txt");
  const auto deleted = next();
  EXPECT_EQ(deleted->scanned_item_type(), ScannedItemType::DELETED_STATE);
  EXPECT_EQ(deleted->native_state(), nullptr);
  EXPECT_EQ(deleted->path(), "/Quarn Sync/b.txt");
  EXPECT_EQ(deleted->native_id(), deleted->old_native_state()->native_id());
  const auto moved_out = next();
  EXPECT_EQ(moved_out->scanned_item_type(), ScannedItemType::DELETED_STATE);
  EXPECT_EQ(moved_out->path(), "/Quarn Sync/b.txt");
  EXPECT_EQ(moved_out->stream_position(), 4);
}

TEST_F(MorvikLocalFSScannerTest, ReturnImmediatelyWakesAWaitingRead) {
  restart();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scanner_->return_immediately();
  });
  // Without a timeout the read ends only through the waker, so a lost wake-up would hang the test
  // here. The waker's pause gives this thread time to start waiting.
  EXPECT_EQ(scanner_->get_next_scanned_item(std::nullopt), nullptr);
  // A std::thread that is destroyed while still joinable ends the program.
  waker.join();
  EXPECT_FALSE(scanner_->is_busy());
}

}  // namespace
}  // namespace quarn
