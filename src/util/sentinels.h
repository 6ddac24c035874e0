// The engine's named sentinels (ConstantObject: compared by identity, printed as their name).
// `NotChanged`, the marker of an unchanged field, is a type of its own in sync/core/item_state_field.
// Constants; any thread.
#pragma once

#include "desktop_utils/constant_object.h"

namespace quarn {

// Put on a worker's queue, it ends the worker's loop.
inline constexpr ConstantObject QuitBackgroundThread{"QuitBackgroundThread"};

}  // namespace quarn
