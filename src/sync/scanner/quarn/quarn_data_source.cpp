/*
 * Three sources hand out scanned items one per call: from a stored sequence, from released holds,
 * and from a queue of recovery requests. A recovery request needs two calls, so its second half
 * waits in the same queue that new requests are appended to. That queue's lock is held just for
 * the pushes, pops and checks.
 */
#include "sync/scanner/quarn/quarn_data_source.h"

#include <mutex>

#include "log/log.h"

namespace quarn {

DataSource::Result IterDataSource::get_next_scanned_item() {
  if (items_.empty()) return exhausted();
  QuarnScannedItemPtr next = std::move(items_.front());
  items_.pop_front();
  return item(std::move(next));
}

DataSource::Result PendingChangesDataSource::get_next_scanned_item() {
  const ScannedItemPtr released = held_items_.next();
  if (!released) return none();
  auto cloud = std::dynamic_pointer_cast<const QuarnScannedItem>(released);
  if (!cloud) {
    QLOG_ERROR("A released item of the cloud scanner is not a cloud scanned item: {}", released->to_string());
    return none();
  }
  return item(std::move(cloud));
}

void PalisorChangeFailureRecoveryDataSource::start_recovery(const QuarnNativeID& native_id) {
  std::lock_guard guard(mutex_);
  operations_.push_back({Action::DELETE, native_id, nullptr});
}

bool PalisorChangeFailureRecoveryDataSource::is_active() const {
  std::lock_guard guard(mutex_);
  return !operations_.empty();
}

DataSource::Result PalisorChangeFailureRecoveryDataSource::get_next_scanned_item() {
  Operation operation;
  {
    std::lock_guard guard(mutex_);
    if (operations_.empty()) return none();
    operation = std::move(operations_.front());
    operations_.pop_front();
  }
  if (operation.action == Action::CREATE) {
    return item(std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, operation.native_id,
                                                         operation.state, 0));
  }
  // The shadow is asked outside the queue's lock: it takes the shadow's own lock.
  NativeStatePtr state = shadow_(NativeID(operation.native_id));
  // The request is already popped, so an item the shadow does not know is dropped here without any
  // scanned item.
  if (!state) return none();
  {
    std::lock_guard guard(mutex_);
    // At the front, so that a request for another item cannot come between the two halves. It
    // carries the state read above, so both halves show the same snapshot even if the shadow
    // changes before the next call.
    operations_.push_front({Action::CREATE, operation.native_id, state});
  }
  NativeStateChanges deleted;
  deleted.is_deleted = true;
  return item(std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, operation.native_id,
                                                       state->copy_with_changes(deleted), 0));
}

}  // namespace quarn
