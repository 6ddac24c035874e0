// The drive mode's local monitor fed by the fake drive process over the real drive channel: its
// shadow from the drive's snapshot, its changes from the drive's file-level events, and the marks
// its local state store reports back to the drive.
#include "sync/monitor/local/morvik/morvik_local_fs_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/fake_drive.h"
#include "ipc/morvik_drive_channel.h"
#include "ipc/morvik_ipc.h"
#include "support/db_test_support.h"
#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "support/recording_sync_event_queue.h"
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
using ipc::test::eventually;
using ipc::test::FakeDrive;
using test_support::kLocal;
using test_support::kQuarn;

// Runs the local monitor over a real MorvikIPC, with inodes and events given to the fake drive as
// text rather than taken from the disk. SetUp writes the drive's snapshot, opens the channel, then
// builds the stores and the monitor on it and starts the monitor. From then on, commands to the
// drive arrive as file-level events on the channel's queue and pass through the monitor into a
// recording queue, while marks travel the other way, from the state store to the drive's record.
// TearDown stops the monitor first and the channel only after the state store.
class MorvikLocalFSMonitorChannelTest : public test_support::DBTest {
 protected:
  void SetUp() override {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    // The drive's volume: the sync folder (inode 10) with a file, beside a folder of the user's.
    std::ofstream(drive_.path() / "snapshot") << "root 1\n"
                                                 "10 1 FOLDER 0 1600000000 0 /Quarn%20Sync Quarn Sync\n"
                                                 "12 10 FILE 3 1600000000 1600000005 /Quarn%20Sync/a.txt a.txt\n"
                                                 "30 1 FOLDER 0 1600000000 0 /Elsewhere Elsewhere\n";
    ipc_ = std::make_unique<ipc::MorvikIPC>(ipc::MorvikQueues{}, nullptr, drive_.options());
    // Only this empty folder is on the disk; a.txt and the other items exist in the drive's
    // snapshot and events alone.
    fs::create_directory(dir_ / "Quarn Sync");
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    // The stored local root has to carry inode 10, the sync folder's inode in the snapshot, not
    // that of the directory just made.
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{10, NativeItemType::FOLDER});
    local_os_fs_ = std::make_unique<LocalOSFS>((dir_ / "Quarn Sync").string());
    store_ = std::make_unique<MorvikLocalStateStore>(kLocal, path("local_state_store.db"), ipc_->morvik_client());
    // The sync root's path has a plain space here, while snapshot lines and commands write it as
    // %20 because spaces separate their fields.
    monitor_ = std::make_unique<MorvikLocalFSMonitor>(MorvikLocalFSMonitorArguments{
        .local = {.monitor = FSMonitorArguments{.adapter_id = kLocal,
                                                .last_sync_item_store = *lsis_,
                                                .sync_event_queue = queue_,
                                                .executor_activity = activity_,
                                                .state_store = *store_,
                                                .root_item_id = ItemID(LocalItemID(0)),
                                                .id_mapper = nullptr,
                                                .to_native_state = to_native_state},
                  .local_os_fs = local_os_fs_.get(),
                  .filter_config = {.buffer_wait_time = 0.1, .reoccupied_location_wait_time = 300.0}},
        .drive = std::make_shared<ipc::MorvikDriveChannel>(ipc_->morvik_client()),
        .fle_source = std::make_shared<ipc::MorvikDriveFileLevelEvents>(ipc_->fle_queue()),
        .enabled_local_state_store = true,
        .use_volume_root_as_sync_root = false,
        .root_directory_name = "Quarn Sync",
        .sync_root_vpath = "/Quarn Sync"});
    monitor_->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    monitor_->control(SyncControl::START, {});
  }
  void TearDown() override {
    // The monitor was given references to the stores, the queue and the activity, so its thread
    // must have ended before any of them is freed.
    monitor_->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
    // Reports go out through the drive's client, so they end before the store is freed and the
    // channel stops.
    store_->stop_reporting();
    store_.reset();
    LocalStateDBModel::close();
    ipc_->stop();
    lsis_.reset();
    DBModel::close();
  }

  // Members are destroyed in reverse order, so the drive outlives the channel, and the monitor
  // goes before what it refers to.
  FakeDrive drive_;
  std::unique_ptr<ipc::MorvikIPC> ipc_;
  std::optional<LastSyncItemStore> lsis_;
  std::unique_ptr<LocalOSFS> local_os_fs_;
  std::unique_ptr<MorvikLocalStateStore> store_;
  test_support::RecordingSyncEventQueue queue_;
  ExecutorActivity activity_{kLocal};
  std::unique_ptr<MorvikLocalFSMonitor> monitor_;
};

TEST_F(MorvikLocalFSMonitorChannelTest, TheDrivesEventsBecomeSyncEventsAndItsMarkPassesTheEventsDropped) {
  EXPECT_EQ(drive_.lines_starting("fetchFSSnapshot").size(), 1u);
  // The file's id includes its creation time in ticks: the snapshot line's 1600000000, not the
  // 1600000005 after it. LL keeps the product in 64 bits.
  EXPECT_TRUE(monitor_->contains_native_id(
      build_local_native_id(12, NativeItemType::FILE, 1'600'000'000LL * kMorvikTicksPerSecond)));
  EXPECT_FALSE(monitor_->contains_native_id(build_local_native_id(30, NativeItemType::FOLDER, 0)));

  // 1: outside the sync folder; 2: a new folder inside it.
  drive_.command("fle 1 - 31:30:FILE:3:1600000100:1600000100:/Elsewhere/x.txt");
  // The dash, in place of an old node, makes this a creation; 40:10 is inode 40 below parent 10,
  // the sync folder.
  drive_.command("fle 2 - 40:10:FOLDER:0:1600000200:0:/Quarn%20Sync/new");
  ASSERT_TRUE(eventually([&] { return queue_.events().size() == 1; }));
  EXPECT_EQ(queue_.events()[0]->sync_event_type(), SyncEventType::CREATE);
  EXPECT_EQ(queue_.events()[0]->item_base_name(), "new");
  // The event outside the folder counts as processed at once; the drive hears of the mark.
  ASSERT_TRUE(eventually([&] { return drive_.has_line("reportFlesProcessed 1"); }));
  // Event 2 is queued but not yet stored, which holds the mark at 1; were it counted on arrival,
  // the mark would be 2.
  EXPECT_EQ(store_->high_water_mark_state(), (HighWaterMarkState{1, {}}));
  // Stored with its event, the second one moves the mark on.
  store_->add_sync_event(*queue_.events()[0]);
  ASSERT_TRUE(eventually([&] { return drive_.has_line("reportFlesProcessed 2"); }));
}

}  // namespace
}  // namespace quarn
