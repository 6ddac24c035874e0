/*
 * Reconciles the lock cache by elimination: the cached locks are first taken as remaining, each
 * lock that is shown is struck off, and what is left is deleted. The set of remaining locks
 * carries this between the calls, so taking must come first and deleting last.
 */
#include "sync/scanner/quarn/quarn_lock_info_force_updater.h"

#include "desktop_utils/errors.h"
#include "sync/scanner/quarn/quarn_olvec_event.h"

namespace quarn {

void QuarnLockInfoForceUpdater::take_remaining_active_locks_of_file(const std::string& file_id) {
  // Also discards what an earlier round left behind when it ended in an exception.
  remaining_active_locks_.clear();
  for (const LockState& lock : lock_items_.get_locks_on_file(file_id)) remaining_active_locks_.insert(lock.lock_id);
}

void QuarnLockInfoForceUpdater::take_all_remaining_active_locks() { remaining_active_locks_ = lock_items_.all_active_locks(); }

void QuarnLockInfoForceUpdater::update_from_native_state(const NativeState& native_state) {
  const std::optional<LockState> lock = native_state.lock_state();
  if (!lock) return;
  if (native_state.is_folder()) throw ValueError("folder should not have lock state");
  sequence_ids_.set(QuarnNativeID(lock->lock_id, int{NativeItemType::LOCK}), QuarnLockSequenceID::LOCK_CREATE);
  // An erase count of 0 means the lock was not among those taken, so it is added. Otherwise
  // striking it off is what spares it from deletion.
  if (remaining_active_locks_.erase(lock->lock_id) == 0) {
    const NativeID file = native_state.native_id();
    lock_items_.add_lock_to_lock_item_cache(std::get<QuarnNativeID>(file).quarn_id, *lock);
  }
}

void QuarnLockInfoForceUpdater::delete_remaining_active_locks() {
  for (const std::string& lock_id : remaining_active_locks_) lock_items_.delete_lock(lock_id);
  remaining_active_locks_.clear();
}

void QuarnPartialScanLockInfoForceUpdater::update_lock_info(const NativeState& native_state) {
  // If the cache holds lock A for the file and the state shows B, A is taken, B is added, and A is
  // deleted.
  take_remaining_active_locks_of_file(std::get<QuarnNativeID>(native_state.native_id()).quarn_id);
  update_from_native_state(native_state);
  delete_remaining_active_locks();
}

}  // namespace quarn
