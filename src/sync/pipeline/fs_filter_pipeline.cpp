/*
 * Links filter stages into a chain and passes changes, flushes and write-back notices to them.
 * Changes and flushes enter at the first stage and travel on from stage to stage, while notices go
 * from the pipeline to each stage directly. Each stage also gets a callable that reports whether
 * anything ahead of it still has work, which it can use to decide when to release what it holds.
 */
#include "sync/pipeline/fs_filter_pipeline.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop_utils/errors.h"
#include "log/log.h"

namespace quarn {

EventFilterResult FilterStage::process_native_item_change(const NativeItemChangePtr& /*item_change*/) {
  throw NotImplementedError(fmt::format("{} does not take native item changes", class_name()));
}

EventFilterResult FilterStage::process_native_event(const NativeEventPtr& /*native_event*/) {
  throw NotImplementedError(fmt::format("{} does not take native events", class_name()));
}

EventFilterResult FilterStage::flush_buffers() {
  // The last stage has no successor, so the flush ends there with a default result.
  return next_filter_ != nullptr ? next_filter_->flush_buffers() : EventFilterResult();
}

std::optional<DebugMap> FilterStage::_debug_get_subcomponents() const {
  return DebugMap{{"has_work", has_work()}};
}

FSFilterPipeline::FSFilterPipeline(std::function<bool()> previous_stage_has_work,
                                   const std::vector<StageFactory>& filters)
    : previous_stage_has_work_(std::move(previous_stage_has_work)) {
  filters_.resize(filters.size());
  FilterStage* next = nullptr;
  // Runs from the back so that the next stage exists when its predecessor is built: with three
  // factories the order is 2, 1, 0. Earlier slots are still null at that time, so a factory must
  // not call the callable it receives, only store it.
  for (std::size_t index = filters.size(); index-- > 0;) {
    filters_[index] = filters[index](next, [this, index] { return previous_stages_have_work(index); });
    next = filters_[index].get();
  }
}

bool FSFilterPipeline::previous_stages_have_work(std::size_t stage_index) const {
  if (previous_stage_has_work_ && previous_stage_has_work_()) return true;
  // The asking stage is left out, or its own held changes would keep it waiting. Stage 2 asks
  // stages 0 and 1; stage 0 asks only the source before the pipeline.
  for (std::size_t index = 0; index < stage_index; ++index) {
    if (filters_[index]->has_work()) return true;
  }
  return false;
}

EventFilterResult FSFilterPipeline::process_native_item_change(const NativeItemChangePtr& item_change) {
  // Needs a pipeline built with at least one stage, as does flush_buffers.
  return filters_.front()->process_native_item_change(item_change);
}

EventFilterResult FSFilterPipeline::flush_buffers() {
  QLOG_DEBUG("Flushing buffered events in filter {}", filters_.front()->class_name());
  return filters_.front()->flush_buffers();
}

void FSFilterPipeline::notify_of_newly_created_native_state(const NativeStatePtr& native_state) {
  for (const auto& filter : filters_) filter->notify_of_newly_created_native_state(native_state);
}

void FSFilterPipeline::notify_of_native_state_modification(const NativeID& native_id,
                                                           const NativeStateChanges& updated_fields) {
  for (const auto& filter : filters_) filter->notify_of_native_state_modification(native_id, updated_fields);
}

bool FSFilterPipeline::has_work() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const auto& filter) { return filter->has_work(); });
}

std::string FSFilterPipeline::to_string() const {
  return fmt::format("<{} object {}>", "FSFilterPipeline", fmt::ptr(this));
}

std::optional<DebugMap> FSFilterPipeline::_debug_get_subcomponents() const {
  DebugMap parts;
  for (const auto& filter : filters_) parts.emplace_back(std::string(filter->class_name()), DebugValue(*filter));
  return parts;
}

}  // namespace quarn
