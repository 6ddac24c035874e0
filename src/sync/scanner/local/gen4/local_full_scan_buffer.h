// The mirror mode's full walk of the sync folder as a full-scan buffer (sync/scanner/scan_buffer):
// one `LocalTreeScan` hands out every item's current state; after a walk that met every folder and
// saw no change notice during it or within the settle time (`local.scanner.settle_time`, 0.1 s),
// a delete follows for every item of the shadow the walk did not meet. The shadow's walk marks
// stand in for a copy of its ids (a million ids copied on every change would be the memory and
// time peak of a large sync folder).
//
// A walk disturbed by a notice hands out no deletes and stops; the scanner walks again. So that a
// program writing one file more often than a walk takes cannot keep every local delete from being
// seen, a walk that follows one whose deletes were withheld hands out, even when disturbed, the
// deletes of items that no notice touched: neither the item nor a folder above it was named by a
// notice (a notice without a name covers its whole folder), told by where the shadow has them when
// the walk ends; one whose path cannot be told waits for a walk of the whole tree, which the buffer
// asks for. Unreadable folders are handed back to the walk for
// `local_full_scan_buffer.retry_unexpandable_nodes_timeout` (60 s) after the first failed pass;
// after that they are reported as `ScannerInconsistencyBuffered`, with the metrics
// "UNSCANNABLE_PATH_COUNT" and "UNSCANNABLE_PATH". A folder refused for want of permission is
// different: it stays so until its user changes its mode, so after one retry it is set aside and
// the walk completes without it (the deletes of what the shadow holds below it are withheld); the
// scanner makes it a problem item and walks again later.
//
// A walk of part of the tree (`start_partial`, a `LocalTreeScan` of the folders to rescan) follows
// the same rules; its deletes are the shadow's items in the folders it read (and everything the
// shadow holds below those of them that are gone) that it did not meet; the folders it cannot read
// are retried and reported as those of a walk of the whole tree.
//
// `LocalScanFlags` is what the change notices tell the scanner: the full-scan-required flag, the
// events-available flag, the paths the notices named since the walk began, and what the next walk
// must cover (`LocalWalkRequest`: the whole tree, or the items and folders named since the last
// walk began). Its mutex (a leaf) guards them all; the observer's thread and executor threads set
// them, the monitor thread waits on them and clears them; nothing is called under it.
//
// The buffer is used on the monitor thread only; the `LocalOSFS`, the walk marks and the flags
// must outlive it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/executor_activity_view.h"
#include "sync/scanner/local/gen4/local_tree_scan.h"
#include "sync/scanner/scan_buffer.h"
#include "util/lock_rank.h"

namespace quarn {

// What the next walk must cover.
struct LocalWalkRequest {
  bool whole_tree = false;
  // Items (paths below the sync root) whose folders are rescanned.
  std::vector<std::string> items;
  // Folders rescanned with everything below them.
  std::vector<std::string> subtrees;
  // Folders rescanned themselves (the items the engine changed, which may be folders whose new
  // contents were left for a later walk while the engine worked on them).
  std::vector<std::string> folders;
  // Items whose change the engine ended (their folders are rescanned once their paths are known).
  std::vector<ExecutorItemKey> finished_items;
};

class LocalScanFlags {
 public:
  // At most this many paths are remembered per walk; beyond, the notices cover everything.
  static constexpr std::size_t kMostNoticedPaths = 4096;

  // A change notice: both flags, and the path it named below the sync root (none: everything). A
  // notice of a folder's whole contents (`subtree`) has the folder rescanned with its subtree.
  // Whether this notice turned the next walk into a walk of the whole tree.
  bool notice(std::optional<std::string> relative_path, bool subtree = false);
  // Both flags (a walk of the whole tree is wanted).
  void request_full_scan();
  // Both flags: the engine's change of the item ended; its folder is rescanned.
  void notice_finished_item(const ExecutorItemKey& item);
  // Puts back what a walk that did not complete was to cover (both flags).
  void restore(const LocalWalkRequest& request);
  // The events-available flag alone (wake the monitor thread).
  void set_events_available();
  void clear_events_available();
  // At the start of a walk: clears both flags and the paths; what the walk must cover.
  LocalWalkRequest clear_for_walk();
  // Wait up to `timeout` seconds (none: without limit) for the flag; whether it is set.
  bool wait_for_events_available(std::optional<double> timeout);
  bool wait_for_full_scan_required(double timeout);
  bool full_scan_required() const;
  bool events_available() const;
  // The paths named since the walk began; none when the notices cover everything.
  std::optional<std::vector<std::string>> noticed_paths() const;

 private:
  mutable RankedMutex mutex_{LockLevel::leaf};
  std::condition_variable_any changed_;
  bool full_scan_required_ = false;  // guarded by mutex_
  bool events_available_ = false;    // guarded by mutex_
  std::vector<std::string> noticed_paths_;  // guarded by mutex_
  bool everything_noticed_ = false;         // guarded by mutex_
  LocalWalkRequest request_;                // guarded by mutex_
};

struct LocalFullScanBufferOptions {
  const LocalOSFS* local_os_fs = nullptr;
  ShadowWalkMarks* marks = nullptr;
  std::string adapter_name;
  LocalScanFlags* flags = nullptr;
  // The path below the sync root the shadow gives an item (none when it has none).
  std::function<std::optional<std::string>(const NativeID&)> shadow_path;
  // The shadow's items in a folder (for the deletes of a partial walk).
  std::function<std::vector<NativeID>(const NativeID&)> shadow_children;
  // Whether the shadow holds an item inside a folder (a partial walk reads the folders it does not).
  std::function<bool(const LocalNativeID& child, const LocalNativeID& parent)> shadow_holds_in;
  double settle_time = 0.1;
  double retry_unexpandable_nodes_timeout = 60.0;
  // Seconds of UTC time (default the system clock).
  std::function<double()> utc_clock;
  // For tests: called when a walk's last item is out and the settle time begins.
  std::function<void()> before_settle_wait;
  LocalSyncabilityRule syncability_rule = local_syncability_rule();
};

class LocalFullScanBuffer final : public FullScanBuffer {
 public:
  static constexpr std::string_view UNSCANNABLE_PATH_COUNT = "UNSCANNABLE_PATH_COUNT";
  static constexpr std::string_view UNSCANNABLE_PATH = "UNSCANNABLE_PATH";

  explicit LocalFullScanBuffer(LocalFullScanBufferOptions options);
  // Records "UNSCANNABLE_PATH_COUNT" and one "UNSCANNABLE_PATH" per node.
  static void record_unscannable_paths(const std::vector<UnexpandableNode>& nodes);

  void start() override;
  // A walk of the sync root and of these folders only.
  void start_partial(std::vector<LocalRescanFolder> folders);
  const LocalTreeScan* tree_scan() const { return tree_scan_; }
  // The folders the last walk could not read on any of its passes (when a notice cut it short, its
  // next walk reads them).
  const std::vector<std::string>& unread_folders_of_cut_walk() const { return unread_folders_; }
  // Whether the last walk withheld deletes because of notices (the next counts the untouched ones).
  bool deletes_withheld() const { return deletes_withheld_; }
  // The folders this walk set aside as refused (kept until the next walk starts).
  const std::vector<UnexpandableNode>& refused_folders() const { return refused_folders_; }

 protected:
  std::unique_ptr<Scan> get_scan() override;
  bool scan_completed_successfully() override;
  void handle_failed_scan() override;
  ScannedItemPtr delete_item_for(const NativeID& native_id) override;
  bool withholds_delete_of(const NativeID& native_id) override;
  std::vector<NativeID> partial_walk_delete_candidates(const std::unordered_set<NativeID>& met) override;

 private:
  double utc_now() const;

  LocalFullScanBufferOptions options_;
  LocalTreeScan* tree_scan_ = nullptr;  // owned by the base's scan
  std::optional<double> retry_deadline_;
  bool events_received_ = false;
  bool deletes_withheld_ = false;
  // While set, the deletes of items under these paths are left out of this walk.
  std::optional<std::vector<std::string>> withheld_paths_;
  std::vector<LocalRescanFolder> partial_folders_;  // of the partial walk under way
  std::vector<UnexpandableNode> refused_folders_;
  std::vector<std::string> unread_folders_;  // of the walk under way or last ended
};

}  // namespace quarn
