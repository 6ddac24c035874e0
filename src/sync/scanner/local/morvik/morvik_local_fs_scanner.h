// The drive mode's local scanner: reads the file-level events (FLEs) that the drive process
// reports over the drive channel, drops those outside the sync folder and those processed before a
// restart, and turns each other one into a scanned item carrying the item's state before and after
// the change (sync/scanner/local/morvik/morvik_local_scanned_item).
//
// Filters, in order: a `FlePathFilter` (EXCLUDE_NOT_UNDER the sync folder's drive path, "/" + the
// last component of the sync folder) and a `FleHwmFilter` over the local state store's mark state
// read at construction. An FLE the scanner drops for any other reason than having been processed
// already (outside the sync folder, the folder itself, no node on either side) is completed in the
// state store at once, so that the mark the drive hears of moves past it: otherwise the first FLE
// outside the folder would hold the mark back for good and every later one would be offered again
// after each restart.
//
// Creates given to `hand_out_first` (the drive's items the engine did not know at start-up, parents
// before children) are handed out before any further event, so those items get their item ids, and
// are synced, before an event below one of them is built.
//
// Threads: `get_next_scanned_item` on the monitor thread, blocking on the event source;
// `return_immediately` (and `stop`) from the control thread or a notification's poster, waking it.
// Its one lock, `first_mutex_` (a leaf), guards the items to hand out first; the source and the
// state store guard themselves.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/adapter/morvik_drive.h"
#include "sync/adapter/morvik_native_state_builder.h"
#include "sync/core/state_store.h"
#include "sync/scanner/local/local_fs_scanner.h"
#include "sync/scanner/local/morvik/fle_filters.h"
#include "sync/scanner/local/morvik/morvik_local_scanned_item.h"

namespace quarn {

struct MorvikLocalFSScannerArguments {
  std::string adapter_id;
  ExecutorActivityView* executor_activity = nullptr;
  ItemID root_item_id;
  FSScanner::StatusChangedCallback status_changed_callback;
  StateStore* state_store = nullptr;
  std::shared_ptr<MorvikFileLevelEventSource> fle_source;
  // The sync folder's drive path; none: "/" + the last component of SYNC_DIRECTORY_PATH.
  std::optional<std::string> sync_root_vpath;
  LocalSyncabilityRule syncability_rule = local_syncability_rule();
};

class MorvikLocalFSScanner final : public LocalFSScanner {
 public:
  explicit MorvikLocalFSScanner(MorvikLocalFSScannerArguments arguments);
  ~MorvikLocalFSScanner() override;

  // Nothing to start: the events come as the drive reports them.
  void start() override {}
  ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) override;
  // These items go out, in this order, before the next event. Any thread.
  void hand_out_first(std::vector<std::shared_ptr<const MorvikLocalScannedItem>> items);
  void return_immediately() override;

  const FlePathFilter& path_filter() const { return path_filter_; }

  // The scanned item of an event that passed the filters; none when it names no item.
  std::shared_ptr<const MorvikLocalScannedItem> scanned_item_from(const MorvikFileLevelEvent& event) const;

 private:
  // The event's position counts as processed (it leads to no change).
  void complete_dropped(const MorvikFileLevelEvent& event);

  StateStore& state_store_;
  std::shared_ptr<MorvikFileLevelEventSource> fle_source_;
  std::mutex first_mutex_;  // a leaf: guards first_
  std::deque<std::shared_ptr<const MorvikLocalScannedItem>> first_;
  FlePathFilter path_filter_;
  FleHwmFilter hwm_filter_;
  MorvikNativeStateBuilder native_state_builder_;
};

}  // namespace quarn
