// The scanned items a scanner holds back while the engine still has a change in progress on them
// (or on the location they would take), and the items released again once that change ended.
//
// A hold key is what the monitor chooses: the item's native id, or (parent native id, name) of the
// location the item would take. At most one item is held per key and at most one key per native id;
// holding a native id again moves it to the new key and drops a released copy of it.
//
// Owned by its scanner. `hold`, `release`, `remove` and `next` come from the monitor thread,
// `is_holding` from the thread that posts `ItemNoLongerInProgressNotification` (inside the
// notification center). `mutex_` guards the three maps; it is a leaf (nothing is taken under it),
// so any thread holding any engine lock may ask. `has_held_items` and `has_released_items` read
// counts kept in atomics, without the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "sync/core/executor_activity_view.h"
#include "sync/scanner/scanned_item.h"
#include "util/debug.h"
#include "util/lock_rank.h"
#include "util/native_id.h"

namespace quarn {

using HoldKey = ExecutorItemKey;

class ScannedItemsHeldOnPendingChangeBuffer final : public DebugComponent {
 public:
  ScannedItemsHeldOnPendingChangeBuffer() = default;
  ScannedItemsHeldOnPendingChangeBuffer(const ScannedItemsHeldOnPendingChangeBuffer&) = delete;
  ScannedItemsHeldOnPendingChangeBuffer& operator=(const ScannedItemsHeldOnPendingChangeBuffer&) = delete;

  void hold(const HoldKey& key, ScannedItemPtr scanned_item);
  // The item held for the native id, or null.
  ScannedItemPtr get_scanned_item_on_hold(const NativeID& native_id) const;
  // Moves the items held under the keys to the released items; keys that hold nothing are ignored.
  void release(const std::vector<HoldKey>& keys);
  // Forgets the native id's held item and its released copy.
  void remove(const NativeID& native_id);
  bool is_holding(const HoldKey& key) const;
  bool has_released_items() const { return released_count_.load(std::memory_order_acquire) > 0; }
  bool has_held_items() const { return held_count_.load(std::memory_order_acquire) > 0; }
  // Any one released item (taken out), or null when none is left.
  ScannedItemPtr next();
  void clear();

  std::optional<DebugMap> _debug_get_subcomponents() const override;

 private:
  void drop_held_locked(const HoldKey& key);
  void update_counts_locked();

  mutable RankedMutex mutex_{LockLevel::leaf};  // guards the three maps
  std::unordered_map<HoldKey, ScannedItemPtr> held_;
  std::unordered_map<NativeID, HoldKey> native_id_to_hold_key_;
  std::unordered_map<NativeID, ScannedItemPtr> released_;
  std::atomic<std::size_t> held_count_{0};
  std::atomic<std::size_t> released_count_{0};
};

}  // namespace quarn
