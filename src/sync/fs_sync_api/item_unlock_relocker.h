// Runs a change of a file that the client keeps read-only (the lock of an item locked by another
// user of the service) with the lock lifted for the change and put back afterwards.
//
//   relocker.run(path, new_path, is_locked, SyncEventType::MOVE, [&] { move(path, new_path); });
//
// Without the lock flag only the action runs. With it the source is made writable, the action
// runs, and the lock goes back on where the item is afterwards: on the destination when the
// action succeeded (nowhere after a completed DELETE), on the source when it failed, so that a
// failed move does not leave a locked file writable. A failure to put the lock back is logged,
// never raised; a failure of the action is raised after the lock is back.
//
// Owned by the mirror mode's local sync API; it keeps only the `LocalOSFS` (which must outlive it),
// so any thread may use it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/local_os_fs/local_os_fs.h"

namespace quarn {

class ItemUnlockRelocker {
 public:
  explicit ItemUnlockRelocker(const LocalOSFS& local_os_fs) : local_os_fs_(local_os_fs) {}

  // `operation` must be EDIT, MOVE or DELETE (ValueError "FS operation: {} is invalid for
  // ItemUnlockRelocker" otherwise, before anything is touched). Paths are relative to the root.
  template <typename Action>
  void run(const std::string& source_path, const std::string& destination_path, bool is_locked,
           std::string_view operation, Action&& action) const {
    check_operation(operation);
    if (!is_locked) {
      action();
      return;
    }
    local_os_fs_.set_item_mutability(source_path, /*is_mutable=*/true);
    try {
      action();
    } catch (...) {
      relock(source_path);
      throw;
    }
    if (!is_delete(operation)) relock(destination_path);
  }

 private:
  static void check_operation(std::string_view operation);
  static bool is_delete(std::string_view operation);
  void relock(const std::string& path) const;

  const LocalOSFS& local_os_fs_;
};

}  // namespace quarn
