// What the sync event results ask of one side's sync operations (the per-side `FSSyncAPI` of the
// adapters): the display name of an item's owner, and a move or rename of an item on that side,
// used to move a losing item aside to its conflict name. The adapters live above the engine core
// and give each side's operations to the results behind this face.
//
// Called on executor threads; the implementation guards its own state. `move_item` never
// replaces an existing item: a taken destination answers ITEM_NAME_IN_USE.
#pragma once

#include <optional>
#include <string>

#include "sync/core/fs_api_result.h"
#include "sync/core/item_state.h"

namespace quarn {

class SyncSideAPI {
 public:
  virtual ~SyncSideAPI() = default;

  // The display name of the item's owner; none when the side does not know one.
  virtual std::optional<std::string> get_owner_name(const ItemState& item_state) = 0;
  // Moves or renames the item; failures come back as a failed result.
  virtual FSAPIResult move_item(const ItemID& item_id, const std::string& old_name, const std::string& new_name,
                                const std::optional<ItemID>& new_parent_id,
                                const std::optional<ItemID>& old_parent_id) = 0;
};

}  // namespace quarn
