// The active locks on cloud files as the cloud scanner knows them: the rows of lock_item in
// "monitor_state.db" plus the changes seen since the last write, kept in two caches until the
// cloud monitor state store writes them in its next transaction.
//
//   created   file quarn id -> the locks seen created on that file and not yet written
//   destroyed lock ids seen destroyed and not yet written
//
// The locks of one file are answered from that file's entry of the created cache and from the
// rows of that file (through the table's index on quarn_id): never by walking every lock.
//
// Owned by the cloud monitor state store; used on the monitor thread only (the scanner asks and
// adds, the store writes under the monitor's store lock). No lock of its own. Statements run
// under the database's lock; the family `QuarnMonitorStateDBModel` must be open with lock_item.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/core/lock_state.h"

namespace quarn {

class QuarnLockItems final {
 public:
  QuarnLockItems() = default;
  QuarnLockItems(const QuarnLockItems&) = delete;
  QuarnLockItems& operator=(const QuarnLockItems&) = delete;

  void add_lock_to_lock_item_cache(const std::string& file_id, const LockState& lock_state);
  void delete_lock(const std::string& lock_id);

  // The file's cached created locks, then its stored rows, without the destroyed ones.
  std::vector<LockState> get_locks_on_file(const std::string& file_id) const;
  // Stored and cached created lock ids, less the destroyed ones.
  std::set<std::string> all_active_locks() const;
  // (lock id, LOCK_CREATE) for every cached created lock, then (lock id, LOCK_DESTROY) for every
  // destroyed id.
  std::vector<std::pair<std::string, std::int64_t>> dirty_locks() const;
  bool has_dirty_locks() const { return !created_.empty() || !destroyed_.empty(); }

  // Inserts a row for every cached created lock, deletes the row of every destroyed id and empties
  // both caches. The caller owns the transaction.
  void persist_lock_items_from_cache();
  // Empties both caches and deletes every row.
  void delete_all_data();

 private:
  std::unordered_map<std::string, std::vector<LockState>> created_;
  std::vector<std::string> created_order_;  // file ids in the order their first lock came
  std::unordered_set<std::string> destroyed_;
  std::vector<std::string> destroyed_order_;
};

}  // namespace quarn
