// The bracket through which one side's sync operations announce a change to that side's monitor:
// `begin_change(key)` before the side is touched, then exactly one of `completed_change`,
// `completed_create` (on success) or `cancel` (on failure, also when an error escapes).
//
// On completion the monitor records the new state in its shadow first and the activity ends the
// change after, so that when the scanner releases what it held back on the key, the shadow already
// holds the engine's new state and the released observation diffs to nothing.
//
// Made by the side's adapter over its monitor and its activity, both of which outlive it. Called on
// the executor threads of the opposite side's queue; it holds no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sync/adapter/executor_activity.h"
#include "sync/core/native_state.h"

namespace quarn {

class ItemState;

// What a transaction asks of the side's monitor. The cloud monitor takes the server's sequence id
// of the change, so that the feed's echo of it is recognised; the local side passes none.
class ExecutorTransactionMonitor {
 public:
  virtual ~ExecutorTransactionMonitor() = default;
  virtual void modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                                 std::optional<std::int64_t> sequence_id) = 0;
  // The item state of the new item.
  virtual std::shared_ptr<const ItemState> create_native_state_from_opposite(
      NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) = 0;
};

class ExecutorTransaction {
 public:
  ExecutorTransaction(ExecutorTransactionMonitor& monitor, ExecutorActivity& executor_activity)
      : monitor_(monitor), executor_activity_(executor_activity) {}
  ExecutorTransaction(const ExecutorTransaction&) = delete;
  ExecutorTransaction& operator=(const ExecutorTransaction&) = delete;

  void begin_change(const ExecutorItemKey& item) { executor_activity_.begin(item); }
  void cancel(const ExecutorItemKey& item) { executor_activity_.cancel(item); }
  // After a successful delete (changes {is_deleted: true}), move or edit on this side.
  void completed_change(const ExecutorItemKey& item, const NativeID& native_id,
                        const NativeStateChanges& native_state_modified_fields,
                        std::optional<std::int64_t> sequence_id = std::nullopt);
  // After a successful create; the monitor's item state of the new item.
  std::shared_ptr<const ItemState> completed_create(const ExecutorItemKey& item, NativeStatePtr native_state,
                                                    std::optional<std::int64_t> sequence_id = std::nullopt);

 private:
  ExecutorTransactionMonitor& monitor_;
  ExecutorActivity& executor_activity_;
};

}  // namespace quarn
