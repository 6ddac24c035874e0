/*
 * Gathers the tracker's starting states and callbacks into one arguments object and hands it over
 * as the last step. The callbacks that need the monitors, the store or the path function share one
 * heap copy of the initializer, so the object the call was made on need not outlive it.
 * Translation between the sides goes through opposite_native_id, where each lookup may come up
 * empty and ends the chain with no value.
 */
#include "sync/framework/item_status_tracker_initializer.h"

#include <memory>
#include <utility>

#include "log/log.h"
#include "sync/core/item_status_tracker.h"
#include "platform/item_does_not_exist.h"
#include "sync/monitor/logical_item_shadow.h"

namespace quarn {

ItemStatusTrackerInitializer::ItemStatusTrackerInitializer(const FSMonitor* local_monitor,
                                                           const FSMonitor* quarn_monitor, std::string local_adapter_id,
                                                           std::string quarn_adapter_id,
                                                           const LastSyncItemStore* last_sync_item_store,
                                                           PathFunction path_function)
    : local_monitor_(local_monitor),
      quarn_monitor_(quarn_monitor),
      local_adapter_id_(std::move(local_adapter_id)),
      quarn_adapter_id_(std::move(quarn_adapter_id)),
      last_sync_item_store_(last_sync_item_store),
      path_function_(std::move(path_function)) {}

// An id that is not the local adapter's selects the cloud monitor, so an unknown id is not
// reported but treated as the cloud side's.
const FSMonitor& ItemStatusTrackerInitializer::monitor_of(std::string_view adapter_id) const {
  return adapter_id == local_adapter_id_ ? *local_monitor_ : *quarn_monitor_;
}

std::optional<NativeID> ItemStatusTrackerInitializer::opposite_native_id(std::string_view adapter_id,
                                                                         const NativeID& native_id) const {
  const std::optional<ItemID> item_id = monitor_of(adapter_id).item_id_for_native_id(native_id);
  if (!item_id) return std::nullopt;
  // get_if gives null for an item id of another kind, so only the local root stops here, before
  // the store is asked.
  if (const auto* local = std::get_if<LocalItemID>(&*item_id); local && *local == LOCAL_ROOT_ITEM_ID) return std::nullopt;
  const auto opposite = last_sync_item_store_->get_opposite_item_state_by_item_id(adapter_id, *item_id);
  // A paired state can be present and still lack an item id; both cases mean there is no
  // counterpart.
  if (!opposite || !opposite->item_id()) return std::nullopt;
  const std::string_view other = adapter_id == local_adapter_id_ ? quarn_adapter_id_ : local_adapter_id_;
  return monitor_of(other).native_id_for_item_id(*opposite->item_id());
}

void ItemStatusTrackerInitializer::initialize_item_status_tracker() const {
  // The lambdas capture this shared copy instead of `this`; it lives as long as the last callback
  // that holds it.
  const auto self = std::make_shared<const ItemStatusTrackerInitializer>(*this);
  ItemStatusTrackerArguments arguments;

  for (NativeStatePtr state : quarn_monitor_->native_states())
    arguments.initial_quarn_native_states.emplace_back(std::move(state), quarn_adapter_id_);

  // A local id is its own translation and needs no lookup; an id of another kind gives none.
  arguments.native_id_translators[local_adapter_id_] = [](const NativeID& native_id) -> std::optional<LocalNativeID> {
    if (const auto* local = std::get_if<LocalNativeID>(&native_id)) return *local;
    return std::nullopt;
  };
  arguments.native_id_translators[quarn_adapter_id_] = [self](const NativeID& native_id) -> std::optional<LocalNativeID> {
    const auto local = self->opposite_native_id(self->quarn_adapter_id_, native_id);
    // The kind is tested before std::get, which would throw on a counterpart that is not a local
    // id.
    if (local && std::holds_alternative<LocalNativeID>(*local)) return std::get<LocalNativeID>(*local);
    return std::nullopt;
  };

  arguments.ancestor_ids_callback = [self](const LocalNativeID& native_id) {
    std::vector<LocalNativeID> ancestors;
    // Both failures caught below give the tracker an empty list, so it cannot tell them from an
    // item without ancestors; only the log level differs. Other exceptions pass through.
    try {
      for (const NativeID& ancestor : self->local_monitor_->get_ancestor_ids_for_native_id(NativeID(native_id)))
        ancestors.push_back(std::get<LocalNativeID>(ancestor));
    } catch (const ItemDoesNotExist&) {
      QLOG_DEBUG("Did not retrieve ancestor IDs because native ID [{}] doesn't exist in the LIS.", to_string(native_id));
      ancestors.clear();
    } catch (const logical_item_shadow::MalformedTree&) {
      QLOG_WARNING("Failed to retrieve ancestor IDs for native ID [{}]", to_string(native_id));
      ancestors.clear();
    }
    return ancestors;
  };

  arguments.local_adapter_id = local_adapter_id_;
  arguments.quarn_adapter_id = quarn_adapter_id_;
  arguments.get_path_from_adapter_id_and_native_id = [self](std::string_view adapter_id, const NativeID& native_id) {
    return self->path_function_(adapter_id, native_id);
  };
  // This path comes from the last-sync store, while the callback above asks the injected path
  // function; the two can differ for the same id.
  arguments.get_path_from_lsis_by_adapter_id_and_native_id = [self](std::string_view adapter_id,
                                                                    const NativeID& native_id) {
    return self->last_sync_item_store_->get_path_by_native_id(adapter_id, native_id);
  };
  arguments.opposite_native_id_fs_adapter_translator =
      [self](std::string_view adapter_id, const NativeID& native_id) -> std::pair<std::optional<NativeID>, std::string> {
    const std::string other = adapter_id == self->quarn_adapter_id_ ? self->local_adapter_id_ : self->quarn_adapter_id_;
    // The other side's adapter id is filled in even when there is no counterpart, so a caller must
    // test the first member.
    return {self->opposite_native_id(adapter_id, native_id), other};
  };

  ItemStatusTracker::init_shared_instance(std::move(arguments));
}

}  // namespace quarn
