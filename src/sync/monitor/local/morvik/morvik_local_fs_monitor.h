// The drive mode's local monitor: a `LocalFSMonitor` whose sync folder is the drive process's
// virtual drive. The drive reports every change as a file-level event that already carries the
// item's state before and after (sync/scanner/local/morvik/morvik_local_fs_scanner), so every event
// is a change: none is compared with the shadow, none is held for an executor's change. Each
// event's stream position is tracked in the local state store from the moment it becomes a change
// until the sync event made from it is stored, or until the change is dropped anywhere in the
// pipeline (the monitor listens for the changes its pipeline ends, sync/pipeline/change_tracking).
//
// Pipeline, first to last: the top-down blocking delete filter, the native event builder (an
// ignorable or unsupported change completes its event), the streaming local sync event builder
// into the local queue. No reorderer: the drive's events come in the order they happened.
//
// The shadow at `initialize`: the item ids come from the last-sync store's tree (the map only),
// the states from the drive's snapshot (`app.enabled_local_state_store` set), cut to the sync
// folder unless `app.use_volume_root_as_sync_root`; otherwise both from the last-sync store. An item
// of the snapshot that the last-sync store does not know is in the shadow without an item id; the
// engine assembly has such items created (`hand_out_creates_of_unsynced_items`) before the drive's
// events are handled, so that no event below one of them reaches the sync event builder without
// its parent's item id. The
// sync folder is the folder `client.root_directory` directly under the drive's volume root.
//
// `update_id_mapper_with_restored_event` tells the engine assembly whether a local event stored
// before a restart is still wanted, and repairs the map for it.
//
// Threads and locks as the base; the state store's tracking calls run on the monitor thread (and,
// for changes an echo write-back drops, on the executor's) under the pipeline lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/adapter/morvik_drive.h"
#include "sync/monitor/local/local_fs_monitor.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/local/local_sync_event_builder.h"
#include "sync/scanner/local/morvik/morvik_local_fs_scanner.h"

namespace quarn {

struct MorvikLocalFSMonitorArguments {
  LocalFSMonitorArguments local;
  // The drive, for its snapshot at `initialize`.
  std::shared_ptr<MorvikDrive> drive;
  std::shared_ptr<MorvikFileLevelEventSource> fle_source;
  // None: from the configuration (`app.enabled_local_state_store`, `app.use_volume_root_as_sync_root`,
  // `client.root_directory`) and the sync folder's preference (the scanner's drive path).
  std::optional<bool> enabled_local_state_store;
  std::optional<bool> use_volume_root_as_sync_root;
  std::optional<std::string> root_directory_name;
  std::optional<std::string> sync_root_vpath;
  LocalSyncEventBuilder::Clocks pipeline_clocks;
};

class MorvikLocalFSMonitor final : public LocalFSMonitor {
 public:
  explicit MorvikLocalFSMonitor(MorvikLocalFSMonitorArguments arguments);
  ~MorvikLocalFSMonitor() override;

  // DELETE: only when the item id still has a native id. EDIT: moves the item id to the event's
  // native id when the map holds another (an atomic save replaced the file). CREATE: not when the
  // item id is mapped already; else registers it and raises the id generator to it. Any other
  // type: restored. ValueError from the map for an EDIT whose item id has no native id.
  bool update_id_mapper_with_restored_event(const SyncEvent& sync_event) override;

  // Once initialised (and the stored events restored), before START: the scanner hands out a create
  // for every item of the drive's snapshot that still has no item id, parents before children,
  // before any further event of the drive. How many.
  std::size_t hand_out_creates_of_unsynced_items();

  MorvikLocalFSScanner& morvik_scanner() const { return static_cast<MorvikLocalFSScanner&>(scanner()); }

 protected:
  std::unique_ptr<FSFilterPipeline> create_filter_pipeline() override;
  std::unique_ptr<FSScanner> create_scanner() override;
  void build_logical_item_shadow() override;
  bool place_scanned_item_on_hold_if_pending_change_exists(const ScannedItemPtr&) override { return false; }
  ScannedItemModification does_scanned_item_represent_a_modification(const ScannedItem& scanned_item) override;
  NativeStatePtr old_native_state_from_deleted_scanned_item(const ScannedItem& scanned_item) override;
  NativeItemChangePtr scanned_item_to_native_item_change(const ScannedItem& scanned_item, bool is_create,
                                                         UtcTime pipeline_time) override;
  bool is_package_folder_transition(const LocalNativeState& new_state, const ScannedItem& scanned_item) override;

 private:
  LocalNativeIDItemIDMapper& local_id_mapper();

  MorvikLocalFSMonitorArguments arguments_;  // the base's part moved out
  // The snapshot's items without an item id, from the building walk to the hand-out (start-up only).
  std::vector<std::shared_ptr<const MorvikLocalScannedItem>> unsynced_items_;
  EndedChangesRegistration ended_changes_;
};

}  // namespace quarn
