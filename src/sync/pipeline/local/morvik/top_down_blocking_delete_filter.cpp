/*
 * Builds the drive mode's delete stage and turns each echo write-back into a check of its native
 * id against the buffered deletes, without consulting the held changes.
 */
#include "sync/pipeline/local/morvik/top_down_blocking_delete_filter.h"

#include <memory>
#include <utility>

namespace quarn {

FSFilterPipeline::StageFactory TopDownBlockingDeleteFilter::factory(std::string adapter_id,
                                                                    TopDownBlockingOptions options) {
  // The lambda keeps its own id and options and copies them on each call, so one factory can build
  // several stages.
  return [adapter_id = std::move(adapter_id), options](FilterStage* next_filter,
                                                       PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<TopDownBlockingDeleteFilter>(adapter_id, next_filter, std::move(previous_stages_have_work),
                                                         options);
  };
}

void TopDownBlockingDeleteFilter::notify_of_newly_created_native_state(const NativeStatePtr& native_state) {
  verify_no_buffered_delete_of_created(top_down_builder(), native_state->native_id());
}

// The check gets only the builder and the id, so which fields changed makes no difference.
void TopDownBlockingDeleteFilter::notify_of_native_state_modification(const NativeID& native_id,
                                                                      const NativeStateChanges& /*updated_fields*/) {
  verify_no_buffered_delete_of_modified(top_down_builder(), native_id);
}

}  // namespace quarn
