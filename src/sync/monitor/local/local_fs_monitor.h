// The local side's monitor: an `FSMonitor` (sync/monitor/fs_monitor) whose items are the files and
// folders under the sync folder. Its native-id map hands out local item ids after the highest one
// the last-sync store holds for the side, so ids are never reused across runs. It marks a folder
// that turned into a package, or back, with the transition (packages exist on the Mac only; the
// executor refuses to carry such a change over), and it offers its shadow's walk marks to its
// scanner (sync/scanner/scan_buffer), so that a full walk copies none of the shadow's ids.
//
// The mode's subclass (gen4/gen4_local_fs_monitor) builds the scanner and the pipeline. Threads and
// locks as the base; the walk marks take the logical item shadow's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/local_os_fs/local_os_fs.h"
#include "sync/monitor/fs_monitor.h"
#include "sync/pipeline/sync_event_builder.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn {

class LocalNativeState;

struct LocalFSMonitorArguments {
  // Its `id_mapper` is left empty: the monitor makes the seeded one.
  FSMonitorArguments monitor;
  const LocalOSFS* local_os_fs = nullptr;
  // The local adapter's `event_filter` section.
  EventFilterConfig filter_config{.buffer_wait_time = 3.0, .reoccupied_location_wait_time = 300.0};
};

class LocalFSMonitor : public FSMonitor, protected ShadowWalkMarks {
 public:
  // The transition to record by scanned item type and the new state's native item type.
  static std::optional<std::string_view> transition_for(std::string_view scanned_item_type, int native_item_type);
  // A native-id map whose next item id follows the highest local one of the store (0 when none).
  static std::unique_ptr<LocalNativeIDItemIDMapper> create_id_mapper(const LastSyncItemStore& last_sync_item_store,
                                                                    const std::string& adapter_id);

  const LocalOSFS& local_os_fs() const { return local_os_fs_; }
  // Nothing is restored in the mirror mode.
  virtual bool update_id_mapper_with_restored_event(const SyncEvent&) { return false; }

 protected:
  explicit LocalFSMonitor(LocalFSMonitorArguments arguments);

  const EventFilterConfig& filter_config() const { return filter_config_; }
  NativeStatePtr native_state_from_scanned_item(const ScannedItem& scanned_item) override;
  std::shared_ptr<const ItemState> create_native_state_from_opposite_locked(
      NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) override;
  bool modify_native_state_from_opposite_locked(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                                std::optional<std::int64_t> sequence_id) override;
  // Whether the item turned from a folder into a package or back (the mode's test).
  virtual bool is_package_folder_transition(const LocalNativeState& new_state, const ScannedItem& scanned_item) = 0;

  // ShadowWalkMarks.
  void begin_walk() override { LogicalItemShadow::begin_walk(); }
  void mark_met(const NativeID& native_id) override { mark_met_in_walk(native_id); }
  std::vector<NativeID> unmet_native_ids() const override { return native_ids_unmet_in_walk(); }
  std::vector<NativeID> unmet_native_ids_among(const std::vector<NativeID>& candidates) const override {
    return native_ids_unmet_in_walk_among(candidates);
  }
  ShadowWalkMarks& walk_marks() { return *this; }

 private:
  const LocalOSFS& local_os_fs_;
  const EventFilterConfig filter_config_;
};

}  // namespace quarn
