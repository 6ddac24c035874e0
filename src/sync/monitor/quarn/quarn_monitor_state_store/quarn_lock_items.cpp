/*
 * Lock changes gather in two memory caches, one for created and one for destroyed locks, and reach
 * lock_item only when they are persisted. Until then each query merges rows and caches, so callers
 * see a change as soon as it is added. When a lock is in both caches the destroy wins, in the
 * answers and in what is written.
 */
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_lock_items.h"

#include <algorithm>

#include "sync/scanner/quarn/quarn_olvec_event.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

namespace {

const char* const kTable = "lock_item";

}  // namespace

// A lock equal in all its fields to one already cached for the file is not added again. The file
// id enters the order list only with its first lock, so that list holds the same ids as the map
// and the `at` calls below find their entry.
void QuarnLockItems::add_lock_to_lock_item_cache(const std::string& file_id, const LockState& lock_state) {
  auto [position, inserted] = created_.try_emplace(file_id);
  if (inserted) created_order_.push_back(file_id);
  auto& locks = position->second;
  if (std::find(locks.begin(), locks.end(), lock_state) == locks.end()) locks.push_back(lock_state);
}

// The created cache is left alone; a lock cached there is hidden by the readers and its row
// removed when persisting.
void QuarnLockItems::delete_lock(const std::string& lock_id) {
  if (destroyed_.insert(lock_id).second) destroyed_order_.push_back(lock_id);
}

std::vector<LockState> QuarnLockItems::get_locks_on_file(const std::string& file_id) const {
  std::vector<LockState> locks;
  if (const auto found = created_.find(file_id); found != created_.end()) {
    for (const LockState& lock : found->second) {
      if (!destroyed_.contains(lock.lock_id)) locks.push_back(lock);
    }
  }
  const auto rows = QuarnMonitorStateDBModel::db()->fetch_all(
      "SELECT lock_id, owner_id FROM lock_item WHERE quarn_id = ? ORDER BY rowid", {DBValue(file_id)});
  for (const auto& row : rows) {
    LockState lock{row[0].to_string(), row[1].optional_text()};
    if (destroyed_.contains(lock.lock_id)) continue;
    // The cached entry was added first, so its owner hides the one in the row.
    if (std::find_if(locks.begin(), locks.end(), [&](const LockState& known) { return known.lock_id == lock.lock_id; }) !=
        locks.end()) {
      continue;
    }
    locks.push_back(std::move(lock));
  }
  return locks;
}

std::set<std::string> QuarnLockItems::all_active_locks() const {
  std::set<std::string> locks;
  for (const auto& row : QuarnMonitorStateDBModel::db()->fetch_all("SELECT lock_id FROM lock_item")) {
    locks.insert(row[0].to_string());
  }
  for (const auto& [file_id, created] : created_) {
    for (const LockState& lock : created) locks.insert(lock.lock_id);
  }
  // Erased last, so that a destroyed id drops out whether it came from a row or from the cache.
  for (const std::string& lock_id : destroyed_) locks.erase(lock_id);
  return locks;
}

std::vector<std::pair<std::string, std::int64_t>> QuarnLockItems::dirty_locks() const {
  std::vector<std::pair<std::string, std::int64_t>> dirty;
  for (const std::string& file_id : created_order_) {
    for (const LockState& lock : created_.at(file_id)) {
      dirty.emplace_back(lock.lock_id, std::int64_t{QuarnLockSequenceID::LOCK_CREATE});
    }
  }
  for (const std::string& lock_id : destroyed_order_) {
    dirty.emplace_back(lock_id, std::int64_t{QuarnLockSequenceID::LOCK_DESTROY});
  }
  return dirty;
}

void QuarnLockItems::persist_lock_items_from_cache() {
  const auto db = QuarnMonitorStateDBModel::db();
  for (const std::string& file_id : created_order_) {
    for (const LockState& lock : created_.at(file_id)) {
      db->insert("INSERT OR REPLACE INTO lock_item (lock_id, quarn_id, owner_id) VALUES (?, ?, ?)",
                 {DBValue(lock.lock_id), DBValue(file_id), DBValue(lock.owner_id.value_or(""))});
    }
  }
  // Deletes follow the inserts: a lock created and destroyed since the last write is inserted
  // above and removed here, leaving no row.
  for (const std::string& lock_id : destroyed_order_) {
    db->delete_rows("DELETE FROM lock_item WHERE lock_id = ?", {DBValue(lock_id)});
  }
  created_.clear();
  created_order_.clear();
  destroyed_.clear();
  destroyed_order_.clear();
}

void QuarnLockItems::delete_all_data() {
  created_.clear();
  created_order_.clear();
  destroyed_.clear();
  destroyed_order_.clear();
  QuarnMonitorStateDBModel::db()->delete_rows(std::string("DELETE FROM ") + kTable);
}

}  // namespace quarn
