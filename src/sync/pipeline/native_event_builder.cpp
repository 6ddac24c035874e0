/*
 * Connects the state differ to the next stage: one item change goes in, and each resulting native
 * event is handed on in the differ's order. The results from the next stage are merged into a
 * single one for the caller. Differ and delivery run as one unit per change, so an error in either
 * is recorded against that change and does not reach the caller as an exception.
 */
#include "sync/pipeline/native_event_builder.h"

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/unit_failure.h"

namespace quarn {

NativeEventBuilder::NativeEventBuilder(std::string adapter_id, FilterStage* next_filter,
                                       PreviousStagesHaveWork previous_stages_have_work,
                                       NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback)
    : FilterStage(next_filter, std::move(previous_stages_have_work)),
      adapter_id_(std::move(adapter_id)),
      native_state_differ_(std::move(ignorable_or_unsupported_callback)) {}

FSFilterPipeline::StageFactory NativeEventBuilder::factory(
    std::string adapter_id, NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback) {
  // The captured id and callback are copied on each call, not moved, so the same factory can build
  // several stages.
  return [adapter_id = std::move(adapter_id), callback = std::move(ignorable_or_unsupported_callback)](
             FilterStage* next_filter, PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<NativeEventBuilder>(adapter_id, next_filter, std::move(previous_stages_have_work),
                                                callback);
  };
}

EventFilterResult NativeEventBuilder::process_native_item_change(const NativeItemChangePtr& item_change) {
  EventFilterResult result;
  generate_native_events(*item_change, item_change->path(), false, result);
  return result;
}

void NativeEventBuilder::generate_native_events(const NativeItemChange& item_change,
                                                const std::optional<std::string>& path_to_new_native_state,
                                                bool new_native_state_shares_location, EventFilterResult& result) {
  // A change that cannot be handled ends as a problem item; the changes released with it go on.
  run_unit(
      [&] {
        const std::vector<NativeEventPtr> events = native_state_differ_.native_events(
            adapter_id_, item_change, path_to_new_native_state, new_native_state_shares_location);
        // No events is a normal outcome: this returns from the unit only, without the failure
        // handler, and leaves `result` as it was. The check for a next stage comes after it, so it
        // applies only when there is something to deliver.
        if (events.empty()) {
          QLOG_DEBUG("No native_events generated for this new native_state: {}",
                     item_change.new_native_state()->to_string());
          return;
        }
        quarn_assert(next_filter() != nullptr, "A native event builder needs a stage after it");
        for (const NativeEventPtr& event : events) {
          QLOG_DEBUG("Processing native event {}", event->to_string());
          // Merged after each event. If the third of three events throws, the results of the first
          // two are already in `result`.
          result.merge(next_filter()->process_native_event(event));
        }
      },
      [&](const std::string& failure) {
        // Uses the change's own tracking number and new state, because the differ may fail before
        // any event exists.
        end_failed_change_tracking(adapter_id_, item_change.tracking_number(), *item_change.new_native_state(),
                                   failure);
      });
}

}  // namespace quarn
