/*
 * Turns each native event into a sync event and puts it on the queue at once, holding nothing
 * back. The item id is settled first, then the old and new states are converted under that id, and
 * the event is created from both. Delete marks are added last, because a top-level delete also
 * removes entries from the id map that the conversions read.
 */
#include "sync/pipeline/sync_event_builder.h"

#include <chrono>
#include <vector>

#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state_enums.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

// The event's transition as the enumeration's own constant (the event keeps a view of it).
std::optional<std::string_view> package_folder_transition_of(const NativeState& state) {
  // This string dies when the function returns, so a view of it must not escape. A value matching
  // neither constant is treated like no transition.
  const std::optional<std::string> transition = state.package_folder_transition();
  if (!transition) return std::nullopt;
  if (*transition == PackageFolderTransition::PACKAGE_TO_FOLDER) return PackageFolderTransition::PACKAGE_TO_FOLDER;
  if (*transition == PackageFolderTransition::FOLDER_TO_PACKAGE) return PackageFolderTransition::FOLDER_TO_PACKAGE;
  return std::nullopt;
}

}  // namespace

// The adapter name is computed from the member, since the parameter has already been moved from.
// This relies on `fs_adapter_id_` being declared before `adapter_name_`.
SyncEventBuilder::SyncEventBuilder(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                                   NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config,
                                   PreviousStagesHaveWork previous_stages_have_work)
    : FilterStage(nullptr, std::move(previous_stages_have_work)),
      fs_adapter_id_(std::move(fs_adapter_id)),
      adapter_name_(get_upper_adapter_name(fs_adapter_id_)),
      sync_event_receiver_(sync_event_receiver),
      id_mapper_(id_mapper),
      filter_config_(filter_config) {}

FSFilterPipeline::StageFactory SyncEventBuilder::factory(std::string fs_adapter_id,
                                                         SyncEventQueueContract& sync_event_receiver,
                                                         NativeIDItemIDMapper& id_mapper,
                                                         EventFilterConfig filter_config) {
  // The queue and the id map are captured by reference and must outlive both the factory and the
  // stages it builds.
  return [fs_adapter_id = std::move(fs_adapter_id), &sync_event_receiver, &id_mapper, filter_config](
             FilterStage* /*next_filter*/, PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<SyncEventBuilder>(fs_adapter_id, sync_event_receiver, id_mapper, filter_config,
                                              std::move(previous_stages_have_work));
  };
}

EventFilterResult SyncEventBuilder::process_native_event(const NativeEventPtr& native_event) {
  QLOG_DEBUG("SyncEventBuilder is processing the native event {}", native_event->to_string());
  // The new state is required, even for a delete; only the old state may be null.
  const NativeStatePtr& new_state = native_event->new_native_state();
  const NativeID native_id = new_state->native_id();
  std::optional<ItemID> item_id = id_mapper_.item_id_for_native_id(native_id);
  if (!item_id) item_id = id_mapper_.generate_item_id_for_native_id(native_id);

  const NativeStatePtr& old_state = native_event->old_native_state();
  // The old state is converted under the same item id as the new one, so an item whose native id
  // changed keeps its logical identity. Only the location is kept from it.
  std::optional<ItemLocation> old_location = to_item_state_and_location(item_id, old_state).second;
  std::optional<NativeID> old_native_id;
  if (old_state) old_native_id = old_state->native_id();

  auto [new_item_state, new_location] = to_item_state_and_location(item_id, new_state);
  std::shared_ptr<SyncEvent> sync_event =
      SyncEvent::create(fs_adapter_id_, native_event->event_type(), new_item_state,
                        SyncEvent::Options{.new_source_item_state_shares_location_on_fs =
                                               native_event->native_state_shares_location(),
                                           .old_location = std::move(old_location),
                                           .old_native_id = old_native_id,
                                           .package_folder_transition = package_folder_transition_of(*new_state),
                                           .analytics_time = native_event->analytics_time(),
                                           .tracking_number = native_event->tracking_number()});
  // Must follow both conversions: they look up parent ids in the map, and a parent whose entry is
  // gone would resolve to no item id.
  propagate_delete_information(*native_event, *sync_event);
  record_analytics_time(*native_event);
  const bool native_id_changed = old_native_id && !(*old_native_id == native_id);
  QLOG_DEBUG("Generating sync event item_id={}{}, [{}]", to_string(*item_id),
             native_id_changed ? " (native id changed)" : "", sync_event->to_string_without_edges());
  // The pointer is moved away here, so marking and logging the event have to come before this
  // line.
  sync_event_receiver_.add_sync_event(std::move(sync_event));
  return EventFilterResult();
}

std::pair<std::shared_ptr<const ItemState>, std::optional<ItemLocation>> SyncEventBuilder::to_item_state_and_location(
    const std::optional<ItemID>& item_id, const NativeStatePtr& native_state) const {
  if (!native_state) return {nullptr, std::nullopt};
  std::optional<ItemID> parent_item_id;
  if (std::optional<NativeID> parent = native_state->parent_native_id()) {
    // This is a lookup only: a parent without an item id is not given one, and the state is then
    // built with an empty parent id, as for an item with no parent.
    parent_item_id = id_mapper_.item_id_for_native_id(*parent);
  }
  std::shared_ptr<const ItemState> item_state = native_state->to_item_state(item_id, parent_item_id);
  return {item_state, item_state->location()};
}

void SyncEventBuilder::propagate_delete_information(const NativeEvent& native_event, SyncEvent& sync_event) {
  if (native_event.is_recursive_delete()) sync_event.mark_as_recursive_delete();
  // A delete that is only recursive gets its mark and leaves the id map alone.
  if (!native_event.is_top_level_delete()) return;
  std::set<ItemID> item_ids;
  std::vector<std::pair<ItemID, NativeID>> pairs;
  if (const auto& native_ids = native_event.native_items_to_delete_for_top_level_delete()) {
    for (const NativeID& native_id : *native_ids) {
      // Native ids without an item id are skipped: of three listed ids with two mapped, the event
      // carries two item ids and two mappings are cleared.
      if (std::optional<ItemID> item_id = id_mapper_.item_id_for_native_id(native_id)) {
        item_ids.insert(*item_id);
        pairs.emplace_back(*item_id, native_id);
      }
    }
  }
  for (const auto& [item_id, native_id] : pairs) id_mapper_.clear_item_id_and_native_id(item_id, native_id);
  // The mark is set even when no ids were listed or none was mapped; the set is then empty.
  sync_event.mark_as_top_level_delete(std::move(item_ids));
}

// Starts from item ids instead of native ones. The mapper clears by pair, so the native id is
// looked up first, and an item id without a mapping is passed over.
void SyncEventBuilder::clear_id_mapping_for_deletes(const std::set<ItemID>& item_ids) {
  for (const ItemID& item_id : item_ids) {
    if (std::optional<NativeID> native_id = id_mapper_.native_id_for_item_id(item_id)) {
      id_mapper_.clear_item_id_and_native_id(item_id, *native_id);
    }
  }
}

void SyncEventBuilder::record_analytics_time(const NativeEvent& native_event) const {
  // The minimum time stands for "not recorded"; measuring from it would report an absurdly long
  // latency.
  if (native_event.analytics_time() <= UtcTime::min()) {
    QLOG_DEBUG("No analytics_time_stamp recorded in native event: {}", native_event.to_string());
    return;
  }
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Fractional seconds: an item taken 1,500 milliseconds ago gives 1.5. With the adapter name
  // "LOCAL" the metric type becomes "FILTER_PIPE_LINE_LOCAL_ITEM_CHANGE".
  const double seconds = std::chrono::duration<double>(now - native_event.analytics_time()).count();
  record_app_metric(AppMetric{.metric_type = "FILTER_PIPE_LINE_" + adapter_name_ + "_ITEM_CHANGE",
                              .module = "sync_event_builder",
                              .is_timer = true,
                              .key_values = {{"value", seconds}}});
}

}  // namespace quarn
