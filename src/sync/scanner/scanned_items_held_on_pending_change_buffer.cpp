/*
 * Keeps scanned items in one of two states, held under a key or released for pickup. `hold` puts
 * an item in the first, `release` moves it to the second, and `next` hands it out and forgets it.
 * The index from native id to key changes in step with the held map, so an index entry leads to a
 * held item and no native id is both held and released. Public methods that change the maps
 * refresh the two counts before giving up the mutex.
 */
#include "sync/scanner/scanned_items_held_on_pending_change_buffer.h"

#include <mutex>

#include "log/log.h"

namespace quarn {

// With N held under K1 and M under K2, holding N under K2 drops both old entries and leaves just N
// under K2. M is forgotten, not released.
void ScannedItemsHeldOnPendingChangeBuffer::hold(const HoldKey& key, ScannedItemPtr scanned_item) {
  std::lock_guard lock(mutex_);
  const NativeID& native_id = scanned_item->native_id();
  if (auto earlier = native_id_to_hold_key_.find(native_id); earlier != native_id_to_hold_key_.end()) {
    // A copy, because the drop erases the map entry that `earlier` points to.
    const HoldKey earlier_key = earlier->second;
    drop_held_locked(earlier_key);
  }
  drop_held_locked(key);  // an item of another native id held under the key is replaced
  QLOG_DEBUG("Pending changes: Hold: key: {}, scanned_item: {}", to_string(key), scanned_item->to_string());
  native_id_to_hold_key_.insert_or_assign(native_id, key);
  released_.erase(native_id);
  held_.insert_or_assign(key, std::move(scanned_item));
  update_counts_locked();
}

ScannedItemPtr ScannedItemsHeldOnPendingChangeBuffer::get_scanned_item_on_hold(const NativeID& native_id) const {
  std::lock_guard lock(mutex_);
  auto key = native_id_to_hold_key_.find(native_id);
  if (key == native_id_to_hold_key_.end()) return nullptr;
  auto held = held_.find(key->second);
  return held == held_.end() ? nullptr : held->second;
}

void ScannedItemsHeldOnPendingChangeBuffer::release(const std::vector<HoldKey>& keys) {
  std::lock_guard lock(mutex_);
  for (const HoldKey& key : keys) {
    auto held = held_.find(key);
    // A key listed twice is released once, as the second lookup finds nothing.
    if (held == held_.end()) continue;
    ScannedItemPtr item = std::move(held->second);
    held_.erase(held);
    QLOG_DEBUG("Pending changes: Release: key: {}, scanned_item: {}", to_string(key), item->to_string());
    native_id_to_hold_key_.erase(item->native_id());
    released_.insert_or_assign(item->native_id(), std::move(item));
  }
  update_counts_locked();
}

void ScannedItemsHeldOnPendingChangeBuffer::remove(const NativeID& native_id) {
  std::lock_guard lock(mutex_);
  if (auto key = native_id_to_hold_key_.find(native_id); key != native_id_to_hold_key_.end()) {
    QLOG_DEBUG("Pending changes: Remove hold: key: {}, native_id: {}", to_string(key->second), to_string(native_id));
    // The key is read through the index entry, so that entry has to go last.
    held_.erase(key->second);
    native_id_to_hold_key_.erase(key);
  }
  if (released_.erase(native_id) > 0) {
    QLOG_DEBUG("Pending changes: Remove released: native_id: {}", to_string(native_id));
  }
  update_counts_locked();
}

bool ScannedItemsHeldOnPendingChangeBuffer::is_holding(const HoldKey& key) const {
  std::lock_guard lock(mutex_);
  return held_.contains(key);
}

ScannedItemPtr ScannedItemsHeldOnPendingChangeBuffer::next() {
  std::lock_guard lock(mutex_);
  if (released_.empty()) return nullptr;
  // Hash map order, so items need not come out in the order of their release.
  auto first = released_.begin();
  ScannedItemPtr item = std::move(first->second);
  released_.erase(first);
  update_counts_locked();
  return item;
}

void ScannedItemsHeldOnPendingChangeBuffer::clear() {
  std::lock_guard lock(mutex_);
  held_.clear();
  native_id_to_hold_key_.clear();
  released_.clear();
  update_counts_locked();
}

void ScannedItemsHeldOnPendingChangeBuffer::drop_held_locked(const HoldKey& key) {
  auto held = held_.find(key);
  if (held == held_.end()) return;
  // The native id is read from the held item, so the index entry goes before the item does.
  native_id_to_hold_key_.erase(held->second->native_id());
  held_.erase(held);
}

void ScannedItemsHeldOnPendingChangeBuffer::update_counts_locked() {
  // Called with the mutex held, so counts are stored in the order of the changes. The two stores
  // are separate: a reader without the mutex may see one new count beside one old.
  held_count_.store(held_.size(), std::memory_order_release);
  released_count_.store(released_.size(), std::memory_order_release);
}

std::optional<DebugMap> ScannedItemsHeldOnPendingChangeBuffer::_debug_get_subcomponents() const {
  std::lock_guard lock(mutex_);
  DebugMap to_key;
  for (const auto& [native_id, key] : native_id_to_hold_key_) to_key.emplace_back(to_string(native_id), to_string(key));
  DebugMap held;
  for (const auto& [key, item] : held_) held.emplace_back(to_string(key), item->to_string());
  DebugMap released;
  for (const auto& [native_id, item] : released_) released.emplace_back(to_string(native_id), item->to_string());
  return DebugMap{{"_native_id_to_hold_key", std::move(to_key)},
                  {"_held_scanned_items", std::move(held)},
                  {"_released_scanned_items", std::move(released)}};
}

}  // namespace quarn
