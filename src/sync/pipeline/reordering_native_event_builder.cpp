/*
 * Feeds incoming changes to the reorderer and turns whatever it lets go of into native events.
 * Arrivals and flushes end in the same routine, which emits the released changes and then reports
 * what is still blocked through the has-work flag and the earliest expiry. Write-back
 * notifications go to the reorderer as well, so its shadow keeps up with them.
 */
#include "sync/pipeline/reordering_native_event_builder.h"

#include <utility>

#include "log/log.h"

namespace quarn {

namespace {

FSShadow shadow_of(const std::vector<NativeStatePtr>& native_states) {
  FSShadow shadow;
  for (const NativeStatePtr& state : native_states) shadow.update_with_native_state(state);
  return shadow;
}

}  // namespace

ReorderingNativeEventBuilder::ReorderingNativeEventBuilder(
    const std::vector<NativeStatePtr>& initial_native_states, ReordererOptions options, std::string adapter_id,
    FilterStage* next_filter, PreviousStagesHaveWork previous_stages_have_work,
    NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback)
    : NativeEventBuilder(adapter_id, next_filter, std::move(previous_stages_have_work),
                         std::move(ignorable_or_unsupported_callback)),
      reorderer_(adapter_id, shadow_of(initial_native_states), std::move(options)) {}

FSFilterPipeline::StageFactory ReorderingNativeEventBuilder::factory(
    std::function<std::vector<NativeStatePtr>()> initial_native_states, ReordererOptions options,
    std::string adapter_id, NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback) {
  return [states = std::move(initial_native_states), options = std::move(options), adapter_id = std::move(adapter_id),
          callback = std::move(ignorable_or_unsupported_callback)](FilterStage* next_filter,
                                                                   PreviousStagesHaveWork previous_stages_have_work) {
    // The states are fetched and the captures copied on each call, so one factory can build
    // several stages, each starting from the states of its own moment.
    return std::make_unique<ReorderingNativeEventBuilder>(states(), options, adapter_id, next_filter,
                                                          std::move(previous_stages_have_work), callback);
  };
}

EventFilterResult ReorderingNativeEventBuilder::process_native_item_change(const NativeItemChangePtr& item_change) {
  QLOG_DEBUG("Adding a new change to the reorderer: {}", item_change->to_string());
  return process_correctly_ordered_changes(reorderer_.ordered_changes(item_change));
}

void ReorderingNativeEventBuilder::notify_of_newly_created_native_state(const NativeStatePtr& native_state) {
  reorderer_.add_new_native_state(native_state);
}

void ReorderingNativeEventBuilder::notify_of_native_state_modification(const NativeID& native_id,
                                                                       const NativeStateChanges& updated_fields) {
  reorderer_.modify_native_state(native_id, updated_fields);
  // No change is emitted from here; the flag is read after the update so that it describes the
  // reorderer as modified.
  set_has_work(reorderer_.has_work());
}

EventFilterResult ReorderingNativeEventBuilder::flush_buffers() {
  EventFilterResult result;
  if (!previous_stages_have_work()) {
    result = process_correctly_ordered_changes(reorderer_.release_expired_item_changes());
  } else {
    // Nothing is released while earlier stages are busy, but the expiry is still reported so the
    // caller knows when to come back.
    result.update(reorderer_.earliest_expiration_time());
  }
  // The next stage is flushed whichever branch ran, so work waiting upstream does not hold it up.
  if (next_filter() != nullptr) result.merge(next_filter()->flush_buffers());
  return result;
}

EventFilterResult ReorderingNativeEventBuilder::process_correctly_ordered_changes(
    const std::vector<ItemChangeTuple>& tuples) {
  EventFilterResult result;
  for (const ItemChangeTuple& tuple : tuples) {
    QLOG_DEBUG("Reorderer emitted: {}", tuple.native_item_change->to_string());
    generate_native_events(*tuple.native_item_change, tuple.path_to_new_native_state,
                           tuple.new_native_state_shares_location, result);
  }
  // The reorderer has already given up these tuples, so the flag and expiry cover only what
  // remains blocked. Both are set for an empty list too, as when a new change is blocked at once
  // and nothing comes out.
  set_has_work(reorderer_.has_work());
  result.update(reorderer_.earliest_expiration_time());
  return result;
}

std::optional<DebugMap> ReorderingNativeEventBuilder::_debug_get_subcomponents() const {
  return DebugMap{{"has_work", has_work()},
                  {"_blocked_native_item_change_set", reorderer_.blocked_native_item_change_set().to_string()}};
}

}  // namespace quarn
