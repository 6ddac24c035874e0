// The native state of an item state from the last-sync item store: the side's record with the
// item's stored fields and the given parent native id. A local state gets no attributes (the
// store keeps none); a cloud state's native id is its item id. Pure functions; any thread.
#pragma once

#include <optional>

#include "sync/core/item_state.h"
#include "sync/core/native_state.h"

namespace quarn {

NativeStatePtr to_native_state(const ItemState& item_state, const std::optional<NativeID>& parent_native_id);

}  // namespace quarn
