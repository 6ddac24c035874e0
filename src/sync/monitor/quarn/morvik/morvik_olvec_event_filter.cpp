/*
 * Classifies feed events by two independent tests, whether the shadow knows the item and whether
 * its parent is followed. Either test makes an event relevant, so an event judged a delete is
 * relevant too. Nothing is remembered between calls: both answers follow the shadow and the folder
 * collection as they are at that moment.
 */
#include "sync/monitor/quarn/morvik/morvik_olvec_event_filter.h"

namespace quarn {

MorvikOlvecEventFilter::MorvikOlvecEventFilter(std::shared_ptr<const MsyncFolderCollection> msync_folders,
                                               NativeStateLookup logical_item_shadow)
    : msync_folders_(std::move(msync_folders)), logical_item_shadow_(std::move(logical_item_shadow)) {}

// An item without a native id counts as unknown, and the shadow is not asked.
bool MorvikOlvecEventFilter::is_known(const NativeState& state) const {
  return state.has_native_id() && logical_item_shadow_(state.native_id()) != nullptr;
}

// A missing parent, or a parent id of another kind than `QuarnNativeID`, counts as not followed; a
// known item with such a parent is therefore reported as a delete.
bool MorvikOlvecEventFilter::parent_is_followed(const NativeState& state) const {
  const std::optional<NativeID> parent = state.parent_native_id();
  const auto* quarn_parent = parent ? std::get_if<QuarnNativeID>(&*parent) : nullptr;
  return quarn_parent != nullptr && msync_folders_->contains(*quarn_parent);
}

bool MorvikOlvecEventFilter::is_relevant_olvec_event(const QuarnItemOlvecEvent& olvec_event) const {
  const NativeStatePtr& state = olvec_event.native_state();
  if (!state) return false;
  return is_known(*state) || parent_is_followed(*state);
}

bool MorvikOlvecEventFilter::does_olvec_event_represent_a_delete(const QuarnItemOlvecEvent& olvec_event) const {
  const NativeStatePtr& state = olvec_event.native_state();
  if (!state) return false;
  return is_known(*state) && !parent_is_followed(*state);
}

}  // namespace quarn
