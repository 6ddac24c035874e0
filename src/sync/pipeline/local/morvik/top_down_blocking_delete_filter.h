// The first stage of the drive mode's local pipeline: buffers deletes top-down as the delete filter
// does (sync/pipeline/top_down_delete_filter) and, while any delete is buffered, holds every other
// change too (sync/pipeline/local/morvik/top_down_blocking_filter), so that the later stages see
// the drive's changes in the order they happened.
//
// An executor never creates or modifies an item whose delete is buffered: an echo write-back
// naming one raises `ValueError`. Runs under the monitor's pipeline lock like every stage.
#pragma once

#include <string>
#include <string_view>

#include "sync/pipeline/local/morvik/top_down_blocking_filter.h"
#include "sync/pipeline/top_down_delete_filter.h"

namespace quarn {

struct TopDownBlockingDeletePolicy : TopDownDeletePolicy {
  static constexpr std::string_view class_name = "TopDownBlockingDeleteFilter";
  static constexpr std::string_view metrics_module = "quarn.sync.pipeline.local.morvik.top_down_blocking_delete_filter";
};

class TopDownBlockingDeleteFilter final : public TopDownBlockingFilter<TopDownBlockingDeletePolicy> {
 public:
  using TopDownBlockingFilter::TopDownBlockingFilter;

  // A factory for `FSFilterPipeline`.
  static FSFilterPipeline::StageFactory factory(std::string adapter_id, TopDownBlockingOptions options = {});

  void notify_of_newly_created_native_state(const NativeStatePtr& native_state) override;
  void notify_of_native_state_modification(const NativeID& native_id,
                                           const NativeStateChanges& updated_fields) override;
};

}  // namespace quarn
