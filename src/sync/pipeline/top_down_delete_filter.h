// The first stage of the local pipeline: buffers deletes until the scanner is idle and releases a
// removed folder tree as one top-level delete of its top folder, with its contents marked recursive
// (sync/pipeline/top_down_filter).
//
// An executor never creates or modifies an item whose delete is buffered: an echo write-back naming
// one raises `ValueError`. Runs under the monitor's pipeline lock like every stage.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "sync/pipeline/top_down_filter.h"

namespace quarn {

struct TopDownDeletePolicy {
  static constexpr std::string_view class_name = "TopDownDeleteFilter";
  static constexpr std::string_view filter_name = "TopDownDelete";
  static constexpr std::string_view debug_key = "_deleted_item_changes";
  static bool bufferable(const NativeItemChange& change) { return change.new_native_state()->deleted(); }
  static void mark_as_top_level(NativeItemChange& change, std::set<NativeID> ids) {
    change.mark_as_top_level_delete(std::move(ids));
  }
  static void mark_as_recursive(NativeItemChange& change) { change.mark_as_recursive_delete(); }
};

using TopDownDeletesBuilder = TopDownBuilder<TopDownDeletePolicy>;

// The echo checks of every filter that buffers deletes (`Builder`: a `TopDownBuilder`).
template <typename Builder>
void verify_no_buffered_delete_of_created(const Builder& builder, const NativeID& native_id) {
  quarn_verify<ValueError>().false_(builder.contains(native_id), "unexpected creation of an already deleted native_id {}",
                                    to_string(native_id));
}
template <typename Builder>
void verify_no_buffered_delete_of_modified(const Builder& builder, const NativeID& native_id) {
  quarn_verify<ValueError>().false_(builder.contains(native_id), "unexpected modification of a deleted native_id {}",
                                    to_string(native_id));
}

class TopDownDeleteFilter final : public TopDownFilter<TopDownDeletePolicy> {
 public:
  using TopDownFilter::TopDownFilter;

  // A factory for `FSFilterPipeline`.
  static FSFilterPipeline::StageFactory factory(std::string adapter_id);

  // `ValueError` "unexpected creation of an already deleted native_id {}" when the id is buffered.
  void notify_of_newly_created_native_state(const NativeStatePtr& native_state) override;
  // `ValueError` "unexpected modification of a deleted native_id {}" when the id is buffered.
  void notify_of_native_state_modification(const NativeID& native_id,
                                           const NativeStateChanges& updated_fields) override;
};

}  // namespace quarn
