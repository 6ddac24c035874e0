// The tree of one side as the last-sync item store holds it, for building that side's logical
// item shadow at start-up: the root is the side's root item id, a node's children are the store's
// non-deleted children of the item.
//
// Item states become native states through the side's conversion (`to_native_state` of the
// adapters), given at construction, with the parent's native id as the child's parent. Used on the
// monitor's start-up thread only; the store must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/last_sync_item_store.h"
#include "sync/core/native_state.h"
#include "sync/core/tree_native_state_builder.h"

namespace quarn {

using ItemStateToNativeState =
    std::function<NativeStatePtr(const ItemState& item_state, const std::optional<NativeID>& parent_native_id)>;

class LSISNativeStateBuilder final : public TreeNativeStateBuilder<ItemID> {
 public:
  LSISNativeStateBuilder(ItemID root_item_id, std::string fs_adapter_id, const LastSyncItemStore& last_sync_item_store,
                         ItemStateToNativeState to_native_state);

  // None when the store has no state for the item.
  NativeStatePtr native_state(const ItemID& item_id, const std::optional<NativeID>& parent_native_id) const override;
  std::vector<std::pair<ItemID, NativeStatePtr>> children_native_states(
      const ItemID& parent_item_id, const NativeStatePtr& parent_native_state) const override;

 private:
  std::string fs_adapter_id_;
  const LastSyncItemStore& last_sync_item_store_;
  ItemStateToNativeState to_native_state_;
};

}  // namespace quarn
