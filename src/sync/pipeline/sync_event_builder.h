// The last stage of the cloud pipeline and the base of the local sync event builders: turns each
// native event into a sync event named by logical item ids, with locations as (parent item id,
// name) instead of paths, and hands it to the side's sync event queue.
//
// An item seen for the first time gets its item id here (a new integer on the local side, the
// native id itself on the cloud side). A top-level delete carries the item ids of the whole removed
// tree, and those ids leave the native-id map as the event is built. The pipeline's latency (from
// the moment the monitor took the item) is recorded as a timer metric.
//
// On the monitor thread under the pipeline lock; the native-id map is shared with the logical item
// shadow and takes its own lock per operation; the queue is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sync/core/item_state.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue_contract.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/pipeline/fs_filter_pipeline.h"

namespace quarn {

// The side's "event_filter" settings, read by the monitor when it builds its pipeline.
struct EventFilterConfig {
  double buffer_wait_time = 3.0;
  double reoccupied_location_wait_time = 300.0;
};

class SyncEventBuilder : public FilterStage {
 public:
  SyncEventBuilder(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                   NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config,
                   PreviousStagesHaveWork previous_stages_have_work);

  // A factory for `FSFilterPipeline` (the last stage: it has no next one).
  static FSFilterPipeline::StageFactory factory(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                                                NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config = {});

  std::string_view class_name() const override { return "SyncEventBuilder"; }

  EventFilterResult process_native_event(const NativeEventPtr& native_event) override;
  // The last stage: nothing to flush.
  EventFilterResult flush_buffers() override { return EventFilterResult(); }
  std::optional<DebugMap> _debug_get_subcomponents() const override { return DebugMap{}; }

 protected:
  // (item state, (parent item id, name)) of the state under the item id; (none, none) without one.
  std::pair<std::shared_ptr<const ItemState>, std::optional<ItemLocation>> to_item_state_and_location(
      const std::optional<ItemID>& item_id, const NativeStatePtr& native_state) const;
  void propagate_delete_information(const NativeEvent& native_event, SyncEvent& sync_event);
  void clear_id_mapping_for_deletes(const std::set<ItemID>& item_ids);
  void record_analytics_time(const NativeEvent& native_event) const;

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  NativeIDItemIDMapper& id_mapper() const { return id_mapper_; }
  const EventFilterConfig& filter_config() const { return filter_config_; }

 private:
  const std::string fs_adapter_id_;
  const std::string adapter_name_;  // in capitals: "LOCAL", "QUARN"
  SyncEventQueueContract& sync_event_receiver_;
  NativeIDItemIDMapper& id_mapper_;
  const EventFilterConfig filter_config_;
};

}  // namespace quarn
