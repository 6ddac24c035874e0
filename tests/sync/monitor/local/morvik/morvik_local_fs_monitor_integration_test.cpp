// The drive mode's local monitor with the real pipeline, last-sync store, item status tracker and
// local state store, fed by a scripted event source and a scripted drive snapshot.
#include "sync/monitor/local/morvik/morvik_local_fs_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "desktop_utils/errors.h"
#include "support/db_test_support.h"
#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "support/recording_sync_event_queue.h"
#include "support/scripted_drive.h"
#include "support/thread_test_utils.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/morvik_local_state_store.h"
#include "sync/core/sync_event.h"
#include "table_schemas/local_state.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::wait_until;
using test_support::drive_node;
using test_support::kLocal;
using test_support::kQuarn;

// Inode of the sync folder in the scripted drive. SetUp stores it as the synced root and `tree()`
// gives it to the folder's node, so the two agree; the volume root above it is inode 1.
constexpr std::int64_t kRootInode = 10;

// Fixture for a monitor that sees only scripted input: `drive_` supplies the starting tree,
// `source_` the later events, and `now_` the time. The stores are real databases in the test's
// temporary folder. A test calls `make_monitor` once, then checks the shadow, the high water mark
// or the queue.
class MorvikLocalFSMonitorTest : public test_support::DBTest {
 protected:
  void SetUp() override {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    fs::create_directory(dir_ / "Quarn Sync");
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    // The stored root has the scripted inode, not that of the real folder made above, because the
    // monitor's tree comes from the snapshot.
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{kRootInode, NativeItemType::FOLDER});
    local_os_fs_ = std::make_unique<LocalOSFS>((dir_ / "Quarn Sync").string());
    store_ = std::make_unique<MorvikLocalStateStore>(kLocal, path("local_state_store.db"), nullptr);
  }
  // The monitor goes first, as it was given references to both stores; then each store is released
  // before the database model under it is closed.
  void TearDown() override {
    stop();
    store_.reset();
    LocalStateDBModel::close();
    lsis_.reset();
    DBModel::close();
  }

  // Builds and initializes the monitor over `nodes`. With `start` false its thread is never
  // started, so a test can read the shadow exactly as the snapshot left it.
  MorvikLocalFSMonitor& make_monitor(std::vector<MorvikNodeMetadata> nodes, bool start = true) {
    // Inode 1 is the volume root, so a node with parent 1 lies directly below it.
    drive_ = std::make_shared<test_support::ScriptedDrive>(
        MorvikFSSnapshot{.stream_position = 0, .root_inode_id = 1, .nodes = std::move(nodes)});
    // The monitor and its pipeline get the same `clock_`, so one change of `now_` moves both.
    // While it stands still, the 0.5 second buffer wait never runs out.
    monitor_ = std::make_unique<MorvikLocalFSMonitor>(MorvikLocalFSMonitorArguments{
        .local = {.monitor = FSMonitorArguments{.adapter_id = kLocal,
                                                .last_sync_item_store = *lsis_,
                                                .sync_event_queue = queue_,
                                                .executor_activity = activity_,
                                                .state_store = *store_,
                                                .root_item_id = ItemID(LocalItemID(0)),
                                                .id_mapper = nullptr,
                                                .to_native_state = to_native_state,
                                                .clock = clock_},
                  .local_os_fs = local_os_fs_.get(),
                  .filter_config = {.buffer_wait_time = 0.5, .reoccupied_location_wait_time = 300.0}},
        .drive = drive_,
        .fle_source = source_,
        .enabled_local_state_store = true,
        .use_volume_root_as_sync_root = false,
        .root_directory_name = "Quarn Sync",
        .sync_root_vpath = "/Quarn Sync",
        .pipeline_clocks = {.monotonic = clock_, .utc = {}}});
    monitor_->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    if (start) monitor_->control(SyncControl::START, {});
    return *monitor_;
  }
  // Can be called with no monitor, with one that never started, or twice: STOP is sent only to a
  // started one. Waiting for the thread to stop comes before destroying the monitor, and the
  // shared tracker is reset last.
  void stop() {
    if (monitor_ && monitor_->has_started()) monitor_->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
  }

  // The sync folder 10 holds docs 11, which holds a.txt 12. Folder 30 is a sibling of the sync
  // folder and so lies outside the synced tree.
  std::vector<MorvikNodeMetadata> tree() const {
    return {drive_node(kRootInode, 1, "/Quarn Sync", true), drive_node(11, kRootInode, "/Quarn Sync/docs", true),
            drive_node(12, 11, "/Quarn Sync/docs/a.txt"), drive_node(30, 1, "/Elsewhere", true)};
  }
  // A file event as it would come back from the store after a restart. Only the type, item id and
  // inode vary: the other part of the native id is fixed at 1, so two events with the same inode
  // have equal native ids.
  static std::shared_ptr<SyncEvent> stored_event(std::string_view type, LocalItemID item_id, std::uint64_t inode) {
    const auto state = LocalItemState::make({.item_id = item_id,
                                             .item_type = ItemType::FILE,
                                             .parent_item_id = LOCAL_ROOT_ITEM_ID,
                                             .name = "f",
                                             .content_created_at = 1,
                                             .content_updated_at = 2,
                                             .size = 3,
                                             .is_deleted = type == SyncEventType::DELETE,
                                             .native_id = build_local_native_id(inode, NativeItemType::FILE, 1),
                                             .checksum = std::nullopt});
    return SyncEvent::create(kLocal, type, state, {});
  }

  std::optional<LastSyncItemStore> lsis_;
  std::unique_ptr<LocalOSFS> local_os_fs_;
  std::unique_ptr<MorvikLocalStateStore> store_;
  test_support::RecordingSyncEventQueue queue_;
  ExecutorActivity activity_{kLocal};
  std::shared_ptr<test_support::ScriptedFLESource> source_ = std::make_shared<test_support::ScriptedFLESource>();
  std::shared_ptr<test_support::ScriptedDrive> drive_;
  // The monitor's and the pipeline's monotonic clock, stopped: nothing leaves a hold by itself.
  std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(1000.0);
  // Captures the shared pointer by value, so a copy of the clock keeps the time value alive by
  // itself. The value is atomic because a test may move it while the monitor's thread reads it.
  std::function<double()> clock_ = [now = now_] { return now->load(); };
  // Declared last and therefore destroyed first, ahead of the stores, queue and activity it refers
  // to, should TearDown not have reset it.
  std::unique_ptr<MorvikLocalFSMonitor> monitor_;
};

TEST_F(MorvikLocalFSMonitorTest, TheShadowHoldsTheSyncFoldersTreeOfTheSnapshotRootedAtTheFolder) {
  MorvikLocalFSMonitor& monitor = make_monitor(tree(), /*start=*/false);
  const NativeID root = build_local_native_id(kRootInode, NativeItemType::FOLDER, 0);
  ASSERT_NE(monitor.get_native_state(root), nullptr);
  // The sync folder is the root of the shadow, so it has no name there and paths start below it:
  // "/Quarn Sync/docs/a.txt" becomes "docs/a.txt".
  EXPECT_EQ(monitor.get_native_state(root)->name(), "");
  EXPECT_EQ(monitor.item_id_for_native_id(root), ItemID(LocalItemID(0)));
  // A file's native id includes its creation time in ticks, so the lookup needs the seconds
  // multiplied by the ticks per second; the folder ids here use 0.
  const NativeID file = build_local_native_id(12, NativeItemType::FILE, 1'600'000'000LL * kMorvikTicksPerSecond);
  EXPECT_EQ(monitor.get_path_for_native_id(file), "docs/a.txt");
  EXPECT_FALSE(monitor.contains_native_id(build_local_native_id(30, NativeItemType::FOLDER, 0)));
  // Four nodes less the one outside the sync folder: 10, 11 and 12.
  EXPECT_EQ(monitor.size(), 3u);
}

TEST_F(MorvikLocalFSMonitorTest, ASnapshotWithoutTheSyncFolderUnderTheVolumeRootStopsInitialize) {
  // A folder of the right name does exist, but its parent is 30 and not the volume root 1, so a
  // match by name alone must not be enough.
  EXPECT_THROW(make_monitor({drive_node(30, 1, "/Elsewhere", true), drive_node(31, 30, "/Elsewhere/Quarn Sync", true)},
                            false),
               ValueError);
}

TEST_F(MorvikLocalFSMonitorTest, RestoredEventsRepairTheIdMap) {
  MorvikLocalFSMonitor& monitor = make_monitor(tree(), /*start=*/false);
  // Item 40 was created and item 41 edited before the restart; the last-sync store knows neither,
  // so the map holds them only once the restore has registered them.
  struct Row {
    std::string what;
    std::shared_ptr<SyncEvent> event;
    bool restored;
    // Empty when the id must have no native id after the event.
    std::optional<std::uint64_t> mapped_inode;  // of the event's item id afterwards
  };
  // The rows run in order against one monitor, each starting from the map the last one left. Item
  // 40 goes from unmapped to 400, stays there when a second create offers 401, moves to 402 with
  // the edit, and keeps 402 even after its delete is restored.
  const std::vector<Row> rows = {
      {"a create of an unmapped id registers it", stored_event(SyncEventType::CREATE, 40, 400), true, 400},
      {"a create of a mapped id is not restored and changes nothing", stored_event(SyncEventType::CREATE, 40, 401),
       false, 400},
      {"an edit with a new native id moves the id to it", stored_event(SyncEventType::EDIT, 40, 402), true, 402},
      {"an edit with the same native id changes nothing", stored_event(SyncEventType::EDIT, 40, 402), true, 402},
      {"a delete of a mapped id is restored", stored_event(SyncEventType::DELETE, 40, 402), true, 402},
      {"a delete of an unmapped id is not", stored_event(SyncEventType::DELETE, 41, 410), false, std::nullopt},
      {"a lock change is restored as it is", stored_event(SyncEventType::LOCK_CHANGE, 42, 420), true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(monitor.update_id_mapper_with_restored_event(*row.event), row.restored);
    const auto native_id = monitor.native_id_for_item_id(*row.event->new_source_item_state()->item_id());
    if (row.mapped_inode) {
      ASSERT_TRUE(native_id);
      EXPECT_EQ(std::get<LocalNativeID>(*native_id).inode, *row.mapped_inode);
    } else {
      EXPECT_FALSE(native_id);
    }
  }
  // An edit of an unmapped id is an error, whereas a create registers the id and a delete is
  // merely not restored.
  EXPECT_THROW(monitor.update_id_mapper_with_restored_event(*stored_event(SyncEventType::EDIT, 43, 430)), ValueError);
  // A restored create raised the generator: a new item gets an id above it.
  const NativeStatePtr created = LocalNativeState::make(
      {.native_id = build_local_native_id(500, NativeItemType::FOLDER, 0),
       .item_type = ItemType::FOLDER,
       .parent_native_id = build_local_native_id(kRootInode, NativeItemType::FOLDER, 0),
       .name = "n",
       .size = 0,
       .is_deleted = false,
       .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
       .content_created_at = 0,
       .content_updated_at = 0,
       .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
  const auto item_state = monitor.create_native_state_from_opposite(created, std::nullopt);
  // Were the generator unaware of restored creates, it could hand out 40 again and two items would
  // share one id.
  EXPECT_GT(std::get<LocalItemID>(*item_state->item_id()), 40);
}

TEST_F(MorvikLocalFSMonitorTest, EveryDriveEventIsAChangeAndEveryDroppedChangeMovesTheMark) {
  make_monitor(tree());
  // 1: an ignorable file; 2: a new file that the engine deletes before it leaves the pipeline;
  // 3: another new file, held (a create may begin an atomic save) until its hold ends.
  source_->put(MorvikFileLevelEvent{.event_id = 1,
                                    .old_node = MorvikNodeMetadata{},
                                    .new_node = drive_node(50, kRootInode, "/Quarn Sync/.DS_Store")});
  // Event 1 yields no sync event, yet the mark must pass it. Waiting here settles the mark at 1
  // before the held events arrive.
  ASSERT_TRUE(wait_until([&] { return store_->high_water_mark_state().high_water_mark == 1; }));
  const MorvikNodeMetadata added = drive_node(51, kRootInode, "/Quarn Sync/new.txt");
  source_->put(MorvikFileLevelEvent{.event_id = 2, .old_node = MorvikNodeMetadata{}, .new_node = added});
  source_->put(MorvikFileLevelEvent{.event_id = 3,
                                    .old_node = MorvikNodeMetadata{},
                                    .new_node = drive_node(52, kRootInode, "/Quarn Sync/other.txt")});
  const NativeID added_id = build_local_native_id(51, NativeItemType::FILE, added.created_at_timestamp * kMorvikTicksPerSecond);
  // Event 3 was put last, so its file in the shadow is taken to mean that event 2 has been handled
  // too. The id borrows the creation time of `added`, which relies on `drive_node` giving both
  // files the same one.
  ASSERT_TRUE(wait_until([&] {
    return monitor_->contains_native_id(
        build_local_native_id(52, NativeItemType::FILE, added.created_at_timestamp * kMorvikTicksPerSecond));
  }));
  // Both files are in the shadow, but their changes are still held in the pipeline, so the mark
  // may not pass event 1.
  EXPECT_EQ(store_->high_water_mark_state().high_water_mark, 1);

  NativeStateChanges deleted;
  deleted.is_deleted = true;
  monitor_->modify_native_state_from_opposite(added_id, deleted, std::nullopt);
  // The engine's delete drops the held create of event 2, and the mark moves from 1 to 2 by the
  // time the call returns. It stops short of 3, whose change is still held.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{2, {}}));
  EXPECT_TRUE(queue_.events().empty());

  // The other file leaves once its hold ends: a CREATE, though the shadow holds its state already.
  now_->store(now_->load() + 3600);
  // The clock is moved before the scanner is woken; the other way round, the woken turn could
  // still read the old time, find the hold unexpired and go back to waiting.
  monitor_->morvik_scanner().return_immediately();
  ASSERT_TRUE(wait_until([&] { return queue_.events().size() == 1; }));
  EXPECT_EQ(queue_.events()[0]->sync_event_type(), SyncEventType::CREATE);
  // The single event belongs to event 3; new.txt was created and deleted within the hold and
  // leaves no event.
  EXPECT_EQ(queue_.events()[0]->item_base_name(), "other.txt");
}

}  // namespace
}  // namespace quarn
