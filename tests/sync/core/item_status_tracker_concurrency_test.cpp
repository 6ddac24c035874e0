/*
 * Drives one item status tracker from many threads and checks that no thread reads an impossible
 * status and that nothing is left pending or broken at the end. The fixture writes real files,
 * builds their native states and enters them in the shadow, parents before children. In the test
 * each writer takes changes of its own folder through start, stop and restart, while the readers
 * poll the overlays until the writers are joined. The closing checks run after the joins, when no
 * change is in progress.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os/shell.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/preferences_manager.h"
#include "support/item_status_sides.h"
#include "support/sync_root_fixture.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

using test_support::kLocal;

constexpr int kTrackingThreads = 8;
constexpr int kOverlayThreads = 2;
constexpr int kFilesPerFolder = 6;
constexpr int kRounds = 60;

// Eight threads start and stop tracking (each on its own folder's files, some ending as problems
// that a restart clears) while two threads ask the overlays of every item, through the real
// provider, the real shadow (whose lock the tracker's callbacks take under the tracking lock) and
// the real refresher with its redraw hook and its database touches.
class ItemStatusTrackerConcurrencyTest : public test_support::SyncRootTest {
 protected:
  ItemStatusTrackerConcurrencyTest() {
    tracking_number::configure(8);
    set_preference(PreferenceKey::USER_ID, "me");
    for (int d = 0; d < kTrackingThreads; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) write(file(d, f), "x");
    }
    local_os_fs_.emplace(root_.string());
    builder_.emplace(*local_os_fs_);
    shadow_.emplace(std::make_unique<LocalNativeIDItemIDMapper>());
    // The root goes in first because add looks a parent up with at, which throws for a path not
    // yet in ids_.
    add("", std::nullopt);
    for (int d = 0; d < kTrackingThreads; ++d) {
      add(folder(d), "");
      for (int f = 0; f < kFilesPerFolder; ++f) add(file(d, f), folder(d));
    }
  }

  static std::string folder(int d) { return "d" + std::to_string(d); }
  static std::string file(int d, int f) { return folder(d) + "/f" + std::to_string(f) + ".txt"; }
  void add(const std::string& path, const std::optional<std::string>& parent) {
    std::optional<LocalNativeID> parent_id;
    if (parent) parent_id = ids_.at(*parent);
    auto state = builder_->native_state(path, parent_id);
    ids_[path] = state->local_native_id();
    shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(state);
  }

  std::optional<LocalOSFS> local_os_fs_;
  std::optional<LocalNativeStateBuilder> builder_;
  std::optional<LogicalItemShadow> shadow_;
  // Filled in the constructor and only read afterwards, so the threads share it without a lock.
  std::map<std::string, LocalNativeID> ids_;
};

TEST_F(ItemStatusTrackerConcurrencyTest, EightTrackersAndTwoOverlayReaders) {
  std::atomic<int> redraws{0};
  const os::ShellChangeHook previous_hook =
      os::set_shell_change_hook([&](const os::ShellChange&) { redraws.fetch_add(1, std::memory_order_relaxed); });
  // The wait given to the refresher ignores the requested time and sleeps 2 ms, which keeps the
  // test short.
  auto refresher = std::make_shared<IconOverlayRefresher>(
      path("item_status.db"), [](Seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  ItemStatusTracker tracker(test_support::shadow_arguments(*shadow_, refresher));
  const IconOverlayProvider provider(kLocal, [&](const NativeID& id) { return shadow_->contains_native_id(id); },
                                     tracker);

  std::atomic<bool> trackers_done{false};
  std::atomic<int> unexpected_overlays{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < kTrackingThreads; ++d) {
    threads.emplace_back([&, d] {
      for (int round = 0; round < kRounds; ++round) {
        const int f = round % kFilesPerFolder;
        const NativeID id(ids_.at(file(d, f)));
        const auto state = LocalItemState::make(
            {.item_id = 1, .item_type = ItemType::FILE, .name = "f", .is_deleted = false, .native_id = ids_.at(file(d, f))});
        const TrackingNumber change = TrackingNumber::create();
        tracker.start_tracking(change, id, kLocal);
        // No other thread tracks this file, so between its own start and stop the status must be
        // PENDING whatever the rest do.
        if (tracker.item_status(id, kLocal)->item_sync_status != ItemSyncStatus::PENDING) unexpected_overlays++;
        // Rounds 4, 9, 14 up to 59 end in a problem; with the file index round % 6 these are files
        // 4, 3, 2, 1, 0, 5 and the same again, so each file fails twice.
        if (round % 5 == 4) {
          tracker.stop_tracking(change, *state, kLocal, ItemSyncStatus::PROBLEM, ItemStatusReason::NETWORK_ERROR);
          tracker.restart_tracking(change, id, kLocal);
          // The restart removed the problem and made the file pending again; a number rebuilt from
          // the change's first component is enough to end it.
          tracker.stop_tracking(TrackingNumber({change.components().front()}), *state, kLocal,
                                ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
        } else {
          tracker.stop_tracking(change, *state, kLocal, ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
        }
        tracker.get_all_local_status_info(ids_.at(folder(d)));
      }
    });
  }
  for (int r = 0; r < kOverlayThreads; ++r) {
    threads.emplace_back([&] {
      while (!trackers_done.load()) {
        for (const auto& [path, id] : ids_) {
          const int answer = provider.overlay_for_sys_path((root_ / path).string());
          // Problem is a valid answer, since a reader can arrive between a failing stop and the
          // restart.
          if (answer != SyncIconOverlay::Synced && answer != SyncIconOverlay::Pending && answer != SyncIconOverlay::Problem) {
            unexpected_overlays++;
          }
        }
        tracker.problem_items();
      }
    });
  }
  // The flag may be set only once the writers are joined; joining the readers before that would
  // never return.
  for (int t = 0; t < kTrackingThreads; ++t) threads[t].join();
  trackers_done = true;
  for (std::size_t t = kTrackingThreads; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(unexpected_overlays.load(), 0);
  for (const auto& [path, id] : ids_) {
    EXPECT_EQ(provider.overlay_for_sys_path((root_ / path).string()), SyncIconOverlay::Synced) << path;
    EXPECT_FALSE(tracker.get_all_local_status_info(id).is_pending) << path;
  }
  EXPECT_TRUE(tracker.problem_items().empty());
  EXPECT_GT(redraws.load(), 0);
  // The hook refers to the local redraws, so the previous one goes back before that variable ends.
  os::set_shell_change_hook(previous_hook);
}

}  // namespace
}  // namespace quarn
