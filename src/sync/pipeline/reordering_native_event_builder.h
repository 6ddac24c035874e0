// The pipeline stage that puts the reorderer (sync/pipeline/native_item_change_re_orderer) in front
// of the native state differ: changes enter in arrival order and reach the differ in an order the
// side's tree allows, with the reorderer's path, location sharing, joined syncability and old state.
// The first stage of the cloud pipeline and the second of the local one.
//
// Blocked changes are released when they expire, at a flush while no earlier stage (nor the
// scanner) has work; every result names the earliest expiry, so the monitor wakes for it.
//
// Runs under the monitor's pipeline lock like every stage (sync/pipeline/fs_filter_pipeline).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/pipeline/native_event_builder.h"
#include "sync/pipeline/native_item_change_re_orderer.h"

namespace quarn {

class ReorderingNativeEventBuilder final : public NativeEventBuilder {
 public:
  // The reorderer's shadow is built from `initial_native_states` (the monitor's states when the
  // pipeline is made).
  ReorderingNativeEventBuilder(const std::vector<NativeStatePtr>& initial_native_states, ReordererOptions options,
                               std::string adapter_id, FilterStage* next_filter,
                               PreviousStagesHaveWork previous_stages_have_work,
                               NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback = {});

  // A factory for `FSFilterPipeline`; the states are read when the stage is built.
  static FSFilterPipeline::StageFactory factory(
      std::function<std::vector<NativeStatePtr>()> initial_native_states, ReordererOptions options,
      std::string adapter_id, NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback = {});

  std::string_view class_name() const override { return "ReorderingNativeEventBuilder"; }

  EventFilterResult process_native_item_change(const NativeItemChangePtr& item_change) override;
  void notify_of_newly_created_native_state(const NativeStatePtr& native_state) override;
  void notify_of_native_state_modification(const NativeID& native_id,
                                           const NativeStateChanges& updated_fields) override;
  EventFilterResult flush_buffers() override;

  const NativeItemChangeReOrderer& reorderer() const { return reorderer_; }
  std::optional<DebugMap> _debug_get_subcomponents() const override;

 private:
  EventFilterResult process_correctly_ordered_changes(const std::vector<ItemChangeTuple>& tuples);

  NativeItemChangeReOrderer reorderer_;
};

}  // namespace quarn
