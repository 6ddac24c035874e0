/*
 * Follows an item's sync status from the tracker to the overlay shown for its path, then the
 * redraw requests sent to the shell, and last the sync root path recorded for shell components.
 * The fixture works on real files: native ids are read from the disk, entered in a shadow, and
 * looked up again when an overlay is asked for. Delays in the refresher tests are replaced by a
 * gate, so that threads stop and continue where the test wants instead of depending on elapsed
 * time.
 */
#include "sync/core/icon_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conf/configuration.h"
#include "os/shell.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_event_api_parameters.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/preferences_manager.h"
#include "table_schemas/item_status.h"
#include "support/item_status_sides.h"
#include "support/log_capture.h"
#include "support/sync_root_fixture.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::kLocal;
using test_support::kQuarn;

// The sync root on the disk, the local monitor's shadow of it built from the disk by the real
// native-state builder, and a tracker over that shadow.
class IconOverlayTest : public test_support::SyncRootTest {
 protected:
  // The order matters. The files must exist before the builder reads their ids, the shadow must be
  // there before states are added, and the tracker comes last because its arguments are made from
  // the filled shadow.
  IconOverlayTest() {
    tracking_number::configure(8);
    // The lock test relies on this user id to tell the user's own lock from someone else's.
    set_preference(PreferenceKey::USER_ID, "me");
    write("docs/a.txt", "a");
    write("docs/b.txt", "b");
    fs::create_directory(root_ / "empty");
    local_os_fs_.emplace(root_.string());
    builder_.emplace(*local_os_fs_);
    shadow_.emplace(std::make_unique<LocalNativeIDItemIDMapper>());
    // The empty path is the sync root and has no parent. Folders come before their content, since
    // each call looks up the id of its parent.
    add_to_shadow("", std::nullopt);
    add_to_shadow("docs", "");
    add_to_shadow("docs/a.txt", "docs");
    add_to_shadow("docs/b.txt", "docs");
    add_to_shadow("empty", "");
    tracker_.emplace(test_support::shadow_arguments(*shadow_, refresher_));
  }

  // Reads the item's state from the disk and remembers its native id by path for later lookups. A
  // parent that was not added earlier makes id_of throw, because it uses at().
  void add_to_shadow(const std::string& path, const std::optional<std::string>& parent) {
    std::optional<LocalNativeID> parent_id;
    if (parent) parent_id = id_of(*parent);
    auto state = builder_->native_state(path, parent_id);
    ids_[path] = state->local_native_id();
    shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(state);
  }
  LocalNativeID id_of(const std::string& path) const { return ids_.at(path); }
  std::string sys(const std::string& path) const { return (root_ / path).string(); }
  // Builds a new provider on each call, so a configuration override or a replaced tracker set up
  // by a test takes effect at the next query.
  int overlay(const std::string& path) const {
    return IconOverlayProvider(kLocal,
                               [this](const NativeID& id) { return shadow_->contains_native_id(id); }, *tracker_)
        .overlay_for_sys_path(sys(path));
  }
  // Item id and name are the same for every path; the native id alone tells the tracker which item
  // is meant.
  std::shared_ptr<const LocalItemState> item(const std::string& path) const {
    return LocalItemState::make({.item_id = 3, .item_type = ItemType::FILE, .name = "x", .is_deleted = false,
                                 .native_id = id_of(path)});
  }

  std::shared_ptr<test_support::RecordingRefresher> refresher_ = std::make_shared<test_support::RecordingRefresher>();
  std::optional<LocalOSFS> local_os_fs_;
  std::optional<LocalNativeStateBuilder> builder_;
  std::optional<LogicalItemShadow> shadow_;
  // Declared after the shadow it is built over, and so destroyed before it.
  std::optional<ItemStatusTracker> tracker_;
  std::map<std::string, LocalNativeID> ids_;
};

TEST_F(IconOverlayTest, OverlaysFollowTheTracker) {
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Synced);
  EXPECT_EQ(overlay(""), SyncIconOverlay::Synced);
  const TrackingNumber change = TrackingNumber::create();
  // Tracking one file makes it and its ancestors pending, here docs and the root, while the
  // sibling b.txt and the unrelated folder stay synced.
  tracker_->start_tracking(change, NativeID(id_of("docs/a.txt")), kLocal);
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Pending);
  EXPECT_EQ(overlay("docs"), SyncIconOverlay::Pending);
  EXPECT_EQ(overlay(""), SyncIconOverlay::Pending);
  EXPECT_EQ(overlay("docs/b.txt"), SyncIconOverlay::Synced);
  EXPECT_EQ(overlay("empty"), SyncIconOverlay::Synced);
  // Ending the change clears the pending state of the ancestors as well, but the final status
  // stays with the file.
  tracker_->stop_tracking(change, *item("docs/a.txt"), kLocal, ItemSyncStatus::PROBLEM, ItemStatusReason::TOO_LARGE);
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Problem);
  EXPECT_EQ(overlay("docs"), SyncIconOverlay::Synced) << "a problem is shown on the item alone";
  // This tracking number was never started. Stopping it still records the given status, which lets
  // a test set an outcome in one step.
  tracker_->stop_tracking(TrackingNumber::create(), *item("docs/b.txt"), kLocal, ItemSyncStatus::IGNORED,
                          ItemStatusReason::HIDDEN_ITEM);
  EXPECT_EQ(overlay("docs/b.txt"), SyncIconOverlay::NoOverlay);
}

TEST_F(IconOverlayTest, UnseenItemsArePendingAndOutsidersHaveNone) {
  write("new.txt", "fresh");
  fs::create_directory(root_ / "new folder");
  EXPECT_EQ(overlay("new.txt"), SyncIconOverlay::Pending) << "the local monitor has not seen it yet";
  EXPECT_EQ(overlay("new folder"), SyncIconOverlay::Pending) << "a folder that can be listed";
  EXPECT_EQ(overlay("missing.txt"), SyncIconOverlay::NoOverlay);
  std::ofstream(dir_ / "outside.txt") << "x";
  // The predicate claims to know every id, so the missing overlay cannot be put down to an item
  // that the shadow does not hold.
  EXPECT_EQ(IconOverlayProvider(kLocal, [](const NativeID&) { return true; }, *tracker_)
                .overlay_for_sys_path((dir_ / "outside.txt").string()),
            SyncIconOverlay::NoOverlay);
}

TEST_F(IconOverlayTest, LocksShowTheirOwnerOnlyWhileSynced) {
  // The local file's cloud counterpart, locked by a lock change.
  const QuarnNativeID cloud("q1", ItemType::FILE);
  const LocalNativeID local = id_of("docs/a.txt");
  auto args = test_support::shadow_arguments(*shadow_, refresher_);
  // Lets the tracker relate the cloud file to its local counterpart. Without it, a lock recorded
  // under the cloud id could not show at the local path.
  args.native_id_translators[kQuarn] = [&](const NativeID& id) -> std::optional<LocalNativeID> {
    if (std::get<QuarnNativeID>(id) == cloud) return local;
    return std::nullopt;
  };
  // The translator is handed over at construction, so the fixture's tracker has to be replaced.
  tracker_.emplace(std::move(args));
  // Plays one complete cloud lock change: start tracking, then stop as synced with the lock
  // parameters attached. No owner means that the file is unlocked.
  const auto lock_to = [&](std::optional<std::string> owner) {
    const auto state = QuarnItemState::make(
        {.item_id = cloud, .item_type = ItemType::FILE, .name = "a.txt", .is_deleted = false,
         .lock_state = owner ? std::optional<LockState>(LockState{"L", owner}) : std::nullopt});
    const LockChangeSyncEventAPIParameters params(*state);
    const TrackingNumber change = TrackingNumber::create();
    tracker_->start_tracking(change, NativeID(cloud), kQuarn);
    tracker_->stop_tracking(change, *state, kQuarn, ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE, &params);
  };
  lock_to("me");
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Locked);
  const TrackingNumber edit = TrackingNumber::create();
  tracker_->start_tracking(edit, NativeID(local), kLocal);
  // A running change takes precedence over the lock in the overlay.
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Pending);
  // No lock parameters are passed here, so this stop says nothing about the lock. The one recorded
  // earlier survives, and Locked shows again.
  tracker_->stop_tracking(edit, *item("docs/a.txt"), kLocal, ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Locked);
  lock_to("someone else");
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::LockedByOther);
  lock_to(std::nullopt);
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::Synced);
}

TEST_F(IconOverlayTest, AProviderBuiltWithoutTheTrackerForOverlaysIsInert) {
  // Must come before the calls to overlay(), which build their provider while the override is in
  // force.
  ScopedConfigurationOverride off("app.use_item_status_tracker_for_icon_overlay", false);
  write("new.txt", "fresh");
  // With the setting on, a file not yet seen would be Pending, as an earlier test shows; here not
  // even that is reported.
  EXPECT_EQ(overlay("new.txt"), SyncIconOverlay::NoOverlay);
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::NoOverlay);
}

TEST_F(IconOverlayTest, ASwitchedOffTrackerGivesNoOverlayWithAWarning) {
  ScopedConfigurationOverride off("app.enable_item_status_tracker", false);
  // The tracker is rebuilt while it is switched off, and the log capture starts only afterwards,
  // so the expected warning must come from the lookup itself.
  tracker_.emplace(test_support::shadow_arguments(*shadow_, refresher_));
  test_support::LogCapture capture;
  EXPECT_EQ(overlay("docs/a.txt"), SyncIconOverlay::NoOverlay);
  EXPECT_TRUE(capture.contains("Item is not set in IST native_id:"));
}

// ---- The refresher

// Records the redraw requests that reach the platform layer's hook.
class ShellHookRecorder {
 public:
  ShellHookRecorder() {
    // The hook holds a pointer to this object, so it must be taken out before the object goes. The
    // destructor does that by putting the previous hook back.
    previous_ = os::set_shell_change_hook([this](const os::ShellChange& change) {
      // Guards the list, so that paths() can be called while a request arrives on another thread.
      std::lock_guard lock(mutex_);
      paths_.push_back(change.path);
    });
  }
  ~ShellHookRecorder() { os::set_shell_change_hook(previous_); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  os::ShellChangeHook previous_;
};

// A delay that lasts until the test opens the gate. The aggregator's thread shares the gate.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  CallAggregator::Sleep sleep() {
    // The callable owns a share of the gate, which keeps the mutex and condition alive for a
    // thread that outlasts the test body. This needs a gate made by std::make_shared. The
    // requested delay is ignored.
    return [gate = shared_from_this()](Seconds) {
      std::unique_lock lock(gate->mutex_);
      // Counts the delays ever begun and is never lowered, so tests can also read it as the number
      // of runs.
      ++gate->sleepers_;
      // A gate that is already open lets the caller straight through, and it does not close again.
      gate->condition_.wait(lock, [&] { return gate->open_; });
      ++gate->left_;
    };
  }
  int left() {
    std::lock_guard lock(mutex_);
    return left_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  int sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
  int sleepers_ = 0;
  int left_ = 0;
};

std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gives -1. Only whole seconds are returned, which is enough to
  // recognise the artificial time 1000.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// A run still in its delay when its aggregator goes away calls nothing: what the function uses may
// be gone with the aggregator's owner (and, at exit, with the process's statics).
TEST(CallAggregatorTest, ARunArmedWhenTheAggregatorGoesAwayCallsNothing) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0};
  auto aggregator = std::make_unique<CallAggregator>([&] { ++calls; }, Seconds(0), gate->sleep());
  aggregator->call();
  // The run must already be in its delay, otherwise the aggregator could be destroyed before there
  // is anything to abandon.
  ASSERT_TRUE(testing::wait_until([&] { return gate->sleepers() == 1; }));
  aggregator.reset();  // waits a bounded time for the run, which the gate holds
  gate->open();
  // Waits until the run has left the delay, so the count is read after it had its chance to call
  // the function.
  ASSERT_TRUE(testing::wait_until([&] { return gate->left() == 1; }));
  EXPECT_EQ(calls, 0);
}

TEST_F(IconOverlayTest, RedrawRequestsReachThePlatformHook) {
  ShellHookRecorder hook;
  auto gate = std::make_shared<Gate>();
  // Opened in advance, so that no delay the refresher starts can hold up this test.
  gate->open();
  IconOverlayRefresher refresher(path("item_status.db"), gate->sleep());
  refresher.refresh_overlay_for_path("docs/a.txt");
  refresher.refresh_overlays_for_all_paths();
  // The request for all paths reaches the hook as an empty path, while a single item arrives as
  // its full system path.
  EXPECT_EQ(hook.paths(), (std::vector<std::string>{sys("docs/a.txt"), ""}));

  test_support::LogCapture capture;
  refresher.refresh_overlay_for_path("../outside.txt");
  EXPECT_TRUE(capture.contains("unable to get the path to ../outside.txt due to"));
  fs::remove_all(root_);
  refresher.refresh_overlay_for_path("docs/a.txt");
  EXPECT_EQ(hook.paths().size(), 2u) << "no redraw for a path that cannot be made, nor without a sync root";
}

TEST_F(IconOverlayTest, TheDatabaseIsTouchedOncePerBurstOfRedraws) {
  const fs::path db = path("item_status.db");
  std::ofstream(db) << "";
  const auto set_old_mtime = [&] {
    // The first entry leaves the access time alone; the second sets the modification time to 1000
    // seconds, far from any time a real touch would write.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), old, 0), 0);
  };
  set_old_mtime();
  auto gate = std::make_shared<Gate>();
  // The real delay is passed, but the gate decides when it ends.
  CallAggregator touches([db_path = db.string()] { touch_file(db_path); }, IconOverlayRefresher::kDatabaseTouchDelay, gate->sleep());
  // The first call arms a run and the other nine fall within its delay, so they are absorbed by
  // it.
  for (int i = 0; i < 10; ++i) touches.call();
  ASSERT_TRUE(testing::wait_until([&] { return gate->sleepers() == 1; }));
  EXPECT_EQ(mtime_of(db), 1000) << "not before the delay";
  gate->open();
  // Waiting for the pending flag as well makes sure the first run is over. Otherwise the next call
  // could join it instead of starting a second one.
  ASSERT_TRUE(testing::wait_until([&] { return mtime_of(db) != 1000 && !touches.is_pending(); }));
  EXPECT_EQ(gate->sleepers(), 1) << "ten requests, one touch";

  set_old_mtime();
  touches.call();  // a new burst
  ASSERT_TRUE(testing::wait_until([&] { return mtime_of(db) != 1000 && !touches.is_pending(); }));
  // The gate is still open, so the second burst passes without being released, and the count shows
  // that it had a delay of its own.
  EXPECT_EQ(gate->sleepers(), 2);

  test_support::LogCapture capture;
  fs::remove(db);
  touch_file(db.string());
  EXPECT_TRUE(capture.contains("File does not exist: " + db.string()));
}

// ---- The configuration row and the sync-root text file

TEST_F(IconOverlayTest, TheSyncRootIsToldToTheShellComponents) {
  const std::string icon_db = path("item_status.db"), text_file = path("data/sync_root_folder.txt");
  // Looks the row up again each time, so every check sees the stored values. The result is
  // dereferenced directly, so a root path must have been set first.
  const auto row = [] { return *ItemStatusConfiguration::find(std::string(ItemStatusConfiguration::kSyncRootSysPathName)); };
  ItemStatusConfiguration::set_root_path(icon_db, root_.string(), text_file);
  EXPECT_EQ(row().value(), root_.string());
  // The value counts changes: 0 after the first path, still 0 when that path is repeated, 1 after
  // the different path and 2 after the display is stopped.
  EXPECT_EQ(row().last_updated(), 0);
  EXPECT_EQ(test_support::read_bytes(text_file), root_.string());
  ItemStatusConfiguration::set_root_path(icon_db, root_.string(), text_file);
  EXPECT_EQ(row().last_updated(), 0) << "the same path changes nothing";
  ItemStatusConfiguration::set_root_path(icon_db, "/home/u/Other Sync", text_file);
  EXPECT_EQ(row().value(), "/home/u/Other Sync");
  EXPECT_EQ(row().last_updated(), 1);
  EXPECT_EQ(test_support::read_bytes(text_file), "/home/u/Other Sync");
  ItemStatusConfiguration::stop_icon_display();
  // Stopping empties the path in both the row and the text file but keeps the row itself.
  EXPECT_EQ(row().value(), "");
  EXPECT_EQ(row().last_updated(), 2);
  EXPECT_EQ(test_support::read_bytes(text_file), "");
  // The shared instance outlives a single test, so it is closed here to let the next one open its
  // own database.
  ItemStatusConfiguration::reset_shared_instance();
  EXPECT_FALSE(ItemStatusConfiguration::is_open());
}

TEST_F(IconOverlayTest, AFailureToWriteTheTextFileIsLoggedNotRaised) {
  const std::string in_the_way = path("sync_root_folder.txt");
  fs::create_directories(fs::path(in_the_way) / "occupied");  // a folder that is not empty stands there
  test_support::LogCapture capture;
  ItemStatusConfiguration::set_root_path(path("item_status.db"), root_.string(), in_the_way);
  EXPECT_TRUE(capture.contains("Error writing sync root sys path to file:"));
  // The row must hold the new path even though the text file could not be written.
  EXPECT_EQ(ItemStatusConfiguration::find(std::string(ItemStatusConfiguration::kSyncRootSysPathName))->value(),
            root_.string());
  ItemStatusConfiguration::reset_shared_instance();
}

}  // namespace
}  // namespace quarn
