// The mirror mode's local scanner. It does not trust the system's change notices for details: a
// notice under the sync root only names the folder to look at again, and the scanner then walks
// that folder (`LocalFullScanBuffer`), handing out the current state of every item in it and,
// after a walk that completed cleanly, a delete for every item of the shadow in it the walk did
// not meet. Folders the shadow does not know there (made, or moved in) are walked with everything
// below them; a folder the shadow does not know at its path has its parent walked instead. The
// whole tree is walked at the start, after a notice of the whole tree (the sync root itself, an
// overflow of the kernel's queue, the watch limit), when more changes are named than a walk
// remembers, when a partial walk meets a file with more than one name, when the sync root comes
// back after a failed check, and when the path of an item released from hold cannot be told. When
// the engine's own change of an item ends (a download written), the item's folder is walked
// again: a change made while the engine worked on it was held back and is found then. Notices of
// items the syncability rules ignore by their name (hidden and temporary files) neither start nor
// disturb a walk. Every walk first checks the sync root: missing or unreadable
// (`ScannerInconsistencyRootFolderMissing`), replaced by another folder than the shadow's root
// (the same, so that a folder put in the sync root's place is never taken for the user's files
// being deleted), or turned into a package (`ScannerInconsistencyRootBecamePackage`). A replaced
// root is told by its identity (device, inode and birth time, read when the scanner is built or at
// the first walk that finds the shadow's root), not by its inode alone: a folder removed and made
// again at the same path often gets the same inode back.
//
// The directory watch (platform/local_fs_observer, thread "LocalFSObserver") is recursive on the
// sync root and runs from construction until `stop` (renewed when the sync root comes back after a
// failed check); it subscribes only to changes (never to
// reads), so the walk never triggers itself. An overflow of the kernel's queue, or the watch limit,
// reports the whole tree, which starts a walk whose deletes wait for a quiet one. Between a walk
// that handed out its deletes and the next one the scanner is idle for one call, so that the
// pipeline's stages, which hold changes while the scanner works, release them even while a busy
// writer keeps asking for walks. A folder the scanner may not read is a problem item
// (`UnreadableFolders`); the walks go on without it, and a walk follows now and then (backed off)
// until it may be read.
//
// Threads: the observer's thread calls the change callback, executor threads post item
// completions, the control thread calls `stop`; these only set the flags (`LocalScanFlags`, a leaf
// lock) and may enter the busy state. Everything else runs on the monitor thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/file_status.h"
#include "platform/local_fs_observer/local_fs_observer.h"
#include "sync/scanner/local/gen4/local_full_scan_buffer.h"
#include "sync/scanner/local/gen4/unreadable_folders.h"
#include "sync/scanner/local/local_fs_scanner.h"

namespace quarn {

struct Gen4LocalFSScannerArguments {
  std::string adapter_id;
  ExecutorActivityView* executor_activity = nullptr;
  ItemID root_item_id;
  FSScanner::StatusChangedCallback status_changed_callback;
  const LocalOSFS* local_os_fs = nullptr;
  // The monitor's shadow: its walk marks, the path of an item, the root's native id.
  ShadowWalkMarks* marks = nullptr;
  std::function<std::optional<std::string>(const NativeID&)> shadow_path;
  std::function<std::optional<NativeID>()> shadow_root_native_id;
  // The shadow's items in a folder, and the folder that holds an item (none: not in the shadow, or
  // the root); the path of an item key of the executors (none: cannot be told). Without them every
  // walk is a walk of the whole tree.
  std::function<std::vector<NativeID>(const NativeID&)> shadow_children;
  std::function<std::optional<NativeID>(const NativeID&)> shadow_parent;
  std::function<std::optional<std::string>(const ExecutorItemKey&)> item_path;
  // Defaults from the configuration (`local.scanner.settle_time`,
  // `local_full_scan_buffer.retry_unexpandable_nodes_timeout`) when none.
  std::optional<double> settle_time;
  std::optional<double> retry_unexpandable_nodes_timeout;
  std::function<double()> utc_clock;
  // Monotonic seconds (default the process's monotonic counter), and the first wait before a
  // folder that may not be read is read again (default `local.scanner.unreadable_folder_retry_interval`).
  std::function<double()> clock;
  std::optional<double> unreadable_folder_retry_interval;
  std::function<void()> before_settle_wait;
  // Makes the emitter of the watch (tests); none: the system's.
  LocalFSObserver::EmitterFactory emitter_factory;
};

class Gen4LocalFSScanner final : public LocalFSScanner, public FullScanSupport {
 public:
  explicit Gen4LocalFSScanner(Gen4LocalFSScannerArguments arguments);
  ~Gen4LocalFSScanner() override;

  void start() override;
  void stop() override;
  void return_immediately() override;
  ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) override;
  void initiate_full_scan(std::string_view reason) override;

  // A change notice from the watch (the observer's thread).
  void on_folder_change(const FolderChange& change);

  LocalFullScanBuffer& scan_buffer() { return buffer_; }
  const LocalScanFlags& flags() const { return flags_; }
  // The number of walks started so far (of the whole tree among them), and of notices left alone
  // as ignorable.
  std::uint64_t walks_started() const { return walks_started_.load(); }
  std::uint64_t full_walks_started() const { return full_walks_started_.load(); }
  std::uint64_t notices_ignored() const { return notices_ignored_.load(); }
  const UnreadableFolders& unreadable_folders() const { return unreadable_folders_; }

 protected:
  void handle_item_no_longer_in_progress(const ExecutorItemKey& item, bool completed) override;

 private:
  class ChangeHandler;

  void start_walk();
  // The folders a walk of `request` and of the released items rescans; none: the whole tree.
  std::optional<std::vector<LocalRescanFolder>> folders_to_rescan(LocalWalkRequest& request,
                                                                  const std::vector<ScannedItemPtr>& released);
  // The folder at `folder` (with its subtree, or alone) as the walk reads it: when the shadow does
  // not know it at that path, the nearest folder above that it knows, which reads it whole (a path
  // that is no folder is left to the walk of the folder above).
  LocalRescanFolder known_folder_for(const std::string& folder, bool subtree) const;
  void watch_root();
  std::optional<std::string> relative_path_of(const FolderChange& change) const;
  // The sync root's identity now; none when it cannot be examined.
  std::optional<os::FileStatus> root_status() const;
  // Whether the root examined now is another folder than the one the scanner knows.
  bool root_was_replaced(const os::FileStatus& now) const;

  const LocalOSFS& local_os_fs_;
  const std::string root_sys_path_;
  const std::function<std::optional<NativeID>()> shadow_root_native_id_;
  const bool full_scan_on_completed_item_;
  LocalScanFlags flags_;
  LocalFullScanBuffer buffer_;
  const std::function<std::optional<std::string>(const NativeID&)> shadow_path_;
  const std::function<std::vector<NativeID>(const NativeID&)> shadow_children_;
  const std::function<std::optional<NativeID>(const NativeID&)> shadow_parent_;
  const std::function<std::optional<std::string>(const ExecutorItemKey&)> item_path_;
  std::atomic<std::uint64_t> walks_started_{0};
  std::atomic<std::uint64_t> full_walks_started_{0};
  // What the walk under way covers (the whole tree, or its folders), put back when it does not
  // complete. The monitor thread's own.
  std::optional<LocalWalkRequest> walk_request_;
  std::atomic<std::uint64_t> notices_ignored_{0};
  // The sync root failed its check: its watch may have ended with it (moved away, deleted), so the
  // next walk that finds it again watches it anew. The monitor thread's own.
  bool rewatch_root_ = false;
  // The last walk ended with its delete phase; the next call reports the scanner idle once. The
  // monitor thread's own.
  bool walk_completed_ = false;
  // The identity of the sync root this scanner walks. The monitor thread's own after construction.
  std::optional<os::FileStatus> root_identity_;
  UnreadableFolders unreadable_folders_;  // the monitor thread's own
  LocalFSObserver observer_;
};

}  // namespace quarn
