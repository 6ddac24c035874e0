/*
 * Closes a bracketed change in two steps, the monitor first and the activity second. If the
 * monitor's call throws, the second step is skipped and the item's bracket is still open, so the
 * caller has to end it with `cancel`.
 */
#include "sync/adapter/executor_transaction.h"

#include <utility>

namespace quarn {

void ExecutorTransaction::completed_change(const ExecutorItemKey& item, const NativeID& native_id,
                                           const NativeStateChanges& native_state_modified_fields,
                                           std::optional<std::int64_t> sequence_id) {
  monitor_.modify_native_state_from_opposite(native_id, native_state_modified_fields, sequence_id);
  executor_activity_.completed(item);
}

std::shared_ptr<const ItemState> ExecutorTransaction::completed_create(const ExecutorItemKey& item,
                                                                       NativeStatePtr native_state,
                                                                       std::optional<std::int64_t> sequence_id) {
  // Held in a local because the activity must still be told between obtaining the state and
  // returning it.
  std::shared_ptr<const ItemState> item_state =
      monitor_.create_native_state_from_opposite(std::move(native_state), sequence_id);
  executor_activity_.completed(item);
  return item_state;
}

}  // namespace quarn
