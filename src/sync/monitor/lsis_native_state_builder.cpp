/*
 * Reads one side's tree out of the last-sync store, converting stored item states to native states
 * on each call and keeping no copy. A state obtained from native_state can be passed as the parent
 * to children_native_states, which takes from it the native id that the children are given. Both
 * lookups are limited to the one adapter id fixed at construction.
 */
#include "sync/monitor/lsis_native_state_builder.h"

namespace quarn {

LSISNativeStateBuilder::LSISNativeStateBuilder(ItemID root_item_id, std::string fs_adapter_id,
                                               const LastSyncItemStore& last_sync_item_store,
                                               ItemStateToNativeState to_native_state)
    : TreeNativeStateBuilder<ItemID>(std::move(root_item_id)),
      fs_adapter_id_(std::move(fs_adapter_id)),
      last_sync_item_store_(last_sync_item_store),
      to_native_state_(std::move(to_native_state)) {}

NativeStatePtr LSISNativeStateBuilder::native_state(const ItemID& item_id,
                                                    const std::optional<NativeID>& parent_native_id) const {
  std::shared_ptr<const ItemState> item_state = last_sync_item_store_.get_item_state_by_item_id(fs_adapter_id_, item_id);
  return item_state ? to_native_state_(*item_state, parent_native_id) : nullptr;
}

std::vector<std::pair<ItemID, NativeStatePtr>> LSISNativeStateBuilder::children_native_states(
    const ItemID& parent_item_id, const NativeStatePtr& parent_native_state) const {
  std::vector<std::pair<ItemID, NativeStatePtr>> children;
  // A file ends the descent without asking the store. The parent state must not be null, so a none
  // from native_state must not be passed on.
  if (parent_native_state->is_file()) return children;
  const NativeID parent_native_id = parent_native_state->native_id();
  for (const auto& child :
       last_sync_item_store_.get_children_item_states_by_parent_id(fs_adapter_id_, parent_item_id)) {
    children.emplace_back(*child->item_id(), to_native_state_(*child, parent_native_id));
  }
  return children;
}

}  // namespace quarn
