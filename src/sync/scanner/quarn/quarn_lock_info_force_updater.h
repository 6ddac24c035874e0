// Brings the cloud monitor state store's lock cache (`QuarnLockItems`) in line with the locks a
// listing or a direct query of the service showed. Every lock shown is recorded in the sequence-id
// map as created (LOCK_CREATE 0), so a later feed event creating the same lock is stale, while its
// destruction still passes; a lock the cache did not hold is added for its file.
//
//   QuarnFullScanLockInfoForceUpdater   over a whole listing: `start` takes every active lock as
//                                       remaining, each listed state goes through
//                                       `update_lock_info`, `stop` (only after the listing
//                                       completed) deletes the locks the listing no longer showed.
//   QuarnPartialScanLockInfoForceUpdater for one file's state: afterwards the cache holds for that
//                                       file exactly the state's lock, or none.
//
// Used on the monitor thread only; the map and the lock items must outlive the updater.
#pragma once

#include <set>
#include <string>

#include "sync/core/native_state.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_lock_items.h"
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"

namespace quarn {

class QuarnLockInfoForceUpdater {
 public:
  QuarnLockInfoForceUpdater(NativeIDToSequenceIDMap& sequence_ids, QuarnLockItems& lock_items)
      : sequence_ids_(sequence_ids), lock_items_(lock_items) {}
  virtual ~QuarnLockInfoForceUpdater() = default;
  QuarnLockInfoForceUpdater(const QuarnLockInfoForceUpdater&) = delete;
  QuarnLockInfoForceUpdater& operator=(const QuarnLockInfoForceUpdater&) = delete;

 protected:
  void take_remaining_active_locks_of_file(const std::string& file_id);
  void take_all_remaining_active_locks();
  // A state without a lock changes nothing; a folder with one raises ValueError.
  void update_from_native_state(const NativeState& native_state);
  void delete_remaining_active_locks();

 private:
  NativeIDToSequenceIDMap& sequence_ids_;
  QuarnLockItems& lock_items_;
  std::set<std::string> remaining_active_locks_;
};

class QuarnFullScanLockInfoForceUpdater final : public QuarnLockInfoForceUpdater {
 public:
  using QuarnLockInfoForceUpdater::QuarnLockInfoForceUpdater;
  void start() { take_all_remaining_active_locks(); }
  void update_lock_info(const NativeState& native_state) { update_from_native_state(native_state); }
  void stop() { delete_remaining_active_locks(); }
};

class QuarnPartialScanLockInfoForceUpdater final : public QuarnLockInfoForceUpdater {
 public:
  using QuarnLockInfoForceUpdater::QuarnLockInfoForceUpdater;
  // `native_state` is a file's state fetched from the service.
  void update_lock_info(const NativeState& native_state);
};

}  // namespace quarn
