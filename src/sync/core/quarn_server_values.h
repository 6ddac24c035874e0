// Values the service sends that change detection and the adapters both read: the item-status
// texts of its items and the lock event types of its event feed. Constants; any thread.
#pragma once

#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

// The server's `item_status` texts.
struct QuarnItemStatus {
  QUARN_ENUM_MEMBERS(std::string_view, (TRASHED, "trashed"), (DELETED, "deleted"), (ACTIVE, "active"))
  static bool is_deleted(std::string_view status) { return status == TRASHED || status == DELETED; }
};

// The event feed's lock event types.
QUARN_ENUM(QuarnOlvecLockEventType, std::string_view, LOCK_CREATE, LOCK_DESTROY);

}  // namespace quarn
