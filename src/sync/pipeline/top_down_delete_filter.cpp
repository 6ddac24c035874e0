#include "sync/pipeline/top_down_delete_filter.h"

#include <memory>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

FSFilterPipeline::StageFactory TopDownDeleteFilter::factory(std::string adapter_id) {
  return [adapter_id = std::move(adapter_id)](FilterStage* next_filter,
                                              PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<TopDownDeleteFilter>(adapter_id, next_filter, std::move(previous_stages_have_work));
  };
}

void TopDownDeleteFilter::notify_of_newly_created_native_state(const NativeStatePtr& native_state) {
  const NativeID native_id = native_state->native_id();
  quarn_verify<ValueError>().false_(top_down_builder().contains(native_id),
                                    "unexpected creation of an already deleted native_id {}", to_string(native_id));
}

void TopDownDeleteFilter::notify_of_native_state_modification(const NativeID& native_id,
                                                              const NativeStateChanges& /*updated_fields*/) {
  quarn_verify<ValueError>().false_(top_down_builder().contains(native_id),
                                    "unexpected modification of a deleted native_id {}", to_string(native_id));
}

}  // namespace quarn
