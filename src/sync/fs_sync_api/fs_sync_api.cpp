/*
 * Holds the part of a side's sync API that is the same for every side: access to the executor
 * transaction and the decision whether a move changes anything. A move first passes the argument
 * checks, then old and new values are compared, and only a real difference reaches the side's own
 * code.
 */
#include "sync/fs_sync_api/fs_sync_api.h"

#include "desktop_utils/quarn_assert.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_failure_reason.h"

namespace quarn {

// The name is derived from the member, not from the parameter, which is already moved from by
// then; this relies on `adapter_id_` being declared before `adapter_name_`.
FSSyncAPI::FSSyncAPI(std::string adapter_id, std::shared_ptr<ExecutorTransaction> executor_transaction)
    : adapter_id_(std::move(adapter_id)),
      adapter_name_(get_adapter_name(adapter_id_)),
      executor_transaction_(std::move(executor_transaction)) {}

void FSSyncAPI::set_executor_transaction(std::shared_ptr<ExecutorTransaction> executor_transaction) {
  std::lock_guard lock(transaction_mutex_);
  executor_transaction_ = std::move(executor_transaction);
}

ExecutorTransaction& FSSyncAPI::executor_transaction() const {
  std::shared_ptr<ExecutorTransaction> transaction;
  {
    std::lock_guard lock(transaction_mutex_);
    transaction = executor_transaction_;
  }
  quarn_assert(transaction != nullptr, "A sync API needs its executor transaction before it changes its side");
  // The adapter keeps the transaction for the framework's lifetime.
  return *transaction;
}

FSAPIResult FSSyncAPI::no_op(const std::optional<ItemID>& item_id) {
  return FSAPIResult(true, SyncFailureReason::NONE, std::make_shared<NoOpSyncEventUpdatedFields>(to_field_slot(item_id)));
}

FSAPIResult FSSyncAPI::move_item(const MoveItemArguments& arguments) {
  // A new value has three states: NotChanged, empty or a value. Empty is refused, so the
  // comparisons below read `value()` only from a slot that holds one.
  quarn_assert(!arguments.new_parent_id.is_empty(),
               "'new_parent_id' should not be None. Use NotChanged if you mean to move without changing the parent.");
  quarn_assert(arguments.new_parent_id.is_not_changed() || arguments.old_parent_id.has_value(),
               "'old_parent_id' should not be None if a new_parent_id is given.");
  quarn_assert(!arguments.new_name.is_empty(),
               "'new_name' should not be None. Use NotChanged if you mean to move without changing the name.");
  quarn_assert(arguments.new_name.is_not_changed() || arguments.old_name.has_value(),
               "'old_name' should not be None if a new_name is given.");
  // With old parent A and new parent A, and the name NotChanged, both flags are true and nothing
  // is touched; renaming "a.txt" to "b.txt" under A clears `same_name` and goes to the side.
  const bool same_parent = arguments.new_parent_id.is_not_changed() ||
                           (arguments.old_parent_id && arguments.new_parent_id.value() == *arguments.old_parent_id);
  const bool same_name = arguments.new_name.is_not_changed() ||
                         (arguments.old_name && arguments.new_name.value() == *arguments.old_name);
  if (same_parent && same_name) return no_op(arguments.item_id);
  return move_item_on_side(arguments);
}

FSAPIResult FSSyncAPI::successful_modification_result(std::shared_ptr<const SyncEventUpdatedFields> updated_fields) {
  return FSAPIResult(true, SyncFailureReason::NONE, std::move(updated_fields));
}

}  // namespace quarn
