/*
 * Supplies the operation check that runs before the lock is lifted, and the step that puts it
 * back.
 */
#include "sync/fs_sync_api/item_unlock_relocker.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "util/sync_event_type.h"

namespace quarn {

void ItemUnlockRelocker::check_operation(std::string_view operation) {
  if (operation != SyncEventType::EDIT && operation != SyncEventType::MOVE && operation != SyncEventType::DELETE) {
    throw ValueError(fmt::format("FS operation: {} is invalid for ItemUnlockRelocker", operation));
  }
}

bool ItemUnlockRelocker::is_delete(std::string_view operation) { return operation == SyncEventType::DELETE; }

void ItemUnlockRelocker::relock(const std::string& path) const {
  try {
    // An error escaping here would replace the action's own error, or make a change that succeeded
    // look failed to the caller.
    local_os_fs_.set_item_mutability(path, /*is_mutable=*/false);
  } catch (const std::exception& error) {
    QLOG_WARNING("Restore quarn lock for {} failed - {}", path, error.what());
  }
}

}  // namespace quarn
