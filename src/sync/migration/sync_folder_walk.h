// Walking the sync folder from a migration step: finding the folder that was synced
// (`get_local_os_fs_to_scan`), and a walk of its whole tree that starts again while the folder keeps
// changing (`RestartableWalkOfQuarnSync`), so that an item moved during one pass is met in the next.
//
// The walk runs on the calling thread (the main thread, at start-up) and hands each item to its
// handler there. For its duration a directory watcher on the thread "SyncDirObserver" sets a flag
// on any change in the tree; the flag is the only state the two threads share (atomic). The walk
// object belongs to one thread; its counters stay readable after `run`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop_utils/seconds.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/local_native_state.h"

namespace quarn {

// The sync folder as a rooted file system, and its path.
struct SyncFolderToScan {
  std::shared_ptr<const LocalOSFS> local_os_fs;
  std::string sys_path;
};

// The stored sync folder (`SYNC_DIRECTORY_PATH`), when one is stored, exists and still carries the
// stored file id (`SYNC_DIRECTORY_INODE`); otherwise no value: the folder there is not the one that
// was synced. Errors other than a missing folder pass out.
std::optional<SyncFolderToScan> get_local_os_fs_to_scan();

// One item of the sync folder: its path below the root ("" for the root) and its native state.
struct SyncFolderItem {
  std::string path;
  std::shared_ptr<const LocalNativeState> native_state;
};

using SyncFolderItemHandler = std::function<void(const SyncFolderItem&)>;

// One pass of the local tree walk over the whole folder, breadth first from the root: every item it
// can read, in the walk's order. An item that vanishes while it is read is left out; a folder that
// cannot be read is logged and left out with everything below it. Errors of `handler` pass out.
void walk_local_tree(const LocalOSFS& local_os_fs, const SyncFolderItemHandler& handler);

class RestartableWalkOfQuarnSync {
 public:
  static constexpr int DEFAULT_MAXIMUM_RESTARTS = 10;
  // How long the watcher is given to settle in before the first pass.
  static constexpr Seconds WATCHER_SETTLE_TIME = Seconds(0.2);

  explicit RestartableWalkOfQuarnSync(const LocalOSFS& local_os_fs, int maximum_restarts = DEFAULT_MAXIMUM_RESTARTS);
  RestartableWalkOfQuarnSync(const RestartableWalkOfQuarnSync&) = delete;
  RestartableWalkOfQuarnSync& operator=(const RestartableWalkOfQuarnSync&) = delete;

  // Walks the folder, handing every item to `handler` once (by file id), whatever the number of
  // passes. After each pass the walk waits `local.scanner.settle_time`; when the watcher reported a
  // change during the pass or that time, it counts a restart and walks again, up to
  // `maximum_restarts` restarts, after which it ends with what it has handed out. The watcher is
  // stopped and joined in every case, also when `handler` throws. A folder that cannot be watched
  // raises a file-system family error before anything is walked.
  void run(const SyncFolderItemHandler& handler);

  // Items handed out, and restarts made, by the last `run`.
  std::int64_t item_seen_count() const { return item_seen_count_; }
  std::int64_t restarts() const { return restarts_; }
  // Whether the watcher reported a change since the current pass began.
  bool change_reported() const;

 private:
  const LocalOSFS& local_os_fs_;
  const int maximum_restarts_;
  std::int64_t item_seen_count_ = 0;
  std::int64_t restarts_ = 0;
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quarn
