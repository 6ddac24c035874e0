/*
 * Builds the delete-buffering stage and checks write-back notifications against the deletes it
 * still holds; buffering and release themselves come from the base template.
 */
#include "sync/pipeline/top_down_delete_filter.h"

#include <memory>
#include <utility>

namespace quarn {

FSFilterPipeline::StageFactory TopDownDeleteFilter::factory(std::string adapter_id) {
  return [adapter_id = std::move(adapter_id)](FilterStage* next_filter,
                                              PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<TopDownDeleteFilter>(adapter_id, next_filter, std::move(previous_stages_have_work));
  };
}

// The check only reads the buffer, so once a flush has emptied it, a notification for the same id
// passes.
void TopDownDeleteFilter::notify_of_newly_created_native_state(const NativeStatePtr& native_state) {
  verify_no_buffered_delete_of_created(top_down_builder(), native_state->native_id());
}

void TopDownDeleteFilter::notify_of_native_state_modification(const NativeID& native_id,
                                                              const NativeStateChanges& /*updated_fields*/) {
  verify_no_buffered_delete_of_modified(top_down_builder(), native_id);
}

}  // namespace quarn
