// Builds the process's item status tracker from the engine's two monitors and the last-sync store:
// the cloud monitor's native states (the locks the tracker starts with), the translation of either
// side's native ids to the local ones, the local ancestors, the paths of both sides and of the
// store, and the counterpart of a native id on the other side.
//
// Translation to the other side: the side's monitor gives the item id (none, or the local root's
// item id 0, gives none); the last-sync store gives the paired state on the other side (none gives
// none); the other monitor gives that item's native id.
//
// Made and used once by the sync framework during its construction. The callbacks it installs
// refer to the monitors and the store without owning them: the framework resets the tracker before
// it lets them go. The tracker calls them under its own lock on any thread; they take the monitors'
// shadow locks and the store's database lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync/core/last_sync_item_store.h"
#include "sync/monitor/fs_monitor.h"
#include "util/native_id.h"

namespace quarn {

class ItemStatusTrackerInitializer {
 public:
  using PathFunction = std::function<std::optional<std::string>(std::string_view adapter_id, const NativeID& native_id)>;

  ItemStatusTrackerInitializer(const FSMonitor* local_monitor, const FSMonitor* quarn_monitor,
                               std::string local_adapter_id, std::string quarn_adapter_id,
                               const LastSyncItemStore* last_sync_item_store, PathFunction path_function);

  // `ItemStatusTracker::init_shared_instance` with the translators and callbacks above.
  void initialize_item_status_tracker() const;

  // The counterpart of a native id of `adapter_id`'s side on the other side, or none.
  std::optional<NativeID> opposite_native_id(std::string_view adapter_id, const NativeID& native_id) const;

 private:
  const FSMonitor& monitor_of(std::string_view adapter_id) const;

  const FSMonitor* local_monitor_;
  const FSMonitor* quarn_monitor_;
  const std::string local_adapter_id_;
  const std::string quarn_adapter_id_;
  const LastSyncItemStore* last_sync_item_store_;
  const PathFunction path_function_;
};

}  // namespace quarn
