// The types of sync event (value = name as text). A rename travels as a MOVE whose parent is not
// changed; RENAME exists only for the per-type record families of updated fields and API
// parameters. LOCK_CHANGE exists only on the cloud side. Constants; any thread.
#pragma once

#include <array>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

struct SyncEventType {
  QUARN_ENUM_MEMBERS(std::string_view, CREATE, DELETE, RENAME, MOVE, EDIT, LOCK_CHANGE)

  // Every type except LOCK_CHANGE, in iteration order.
  static constexpr std::array<std::string_view, 5> local_sync_event_types() {
    return {CREATE, DELETE, EDIT, MOVE, RENAME};
  }
};

}  // namespace quarn
