/*
 * Adapts a shared sync event queue to the bounded queue interface for one kind of executor. Events
 * go straight into the shared queue, and reads ask it for what this kind may execute now. The base
 * class decides when a reader may enter; the overrides here answer whether there is work and fetch
 * it.
 */
#include "sync/core/bounded_pausable_disposable_sync_event_queue.h"

#include <utility>

#include "sync/core/sync_event_executor_type.h"

namespace quarn {

namespace {
// The kind's own static text; a text that is no kind raises ValueError.
std::string_view canonical_executor_type(std::string_view executor_type) {
  SyncEventExecutorType::verify(executor_type);
  // Returns the constant rather than the argument, because the member keeps a view and the
  // caller's text may be gone later.
  return executor_type == SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS ? SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS
                                                                          : SyncEventExecutorType::COMMAND_SYNC_EVENTS;
}
}  // namespace

BoundedPausableDisposableSyncEventQueue::BoundedPausableDisposableSyncEventQueue(
    std::int64_t max_concurrent_readers, std::string_view sync_event_executor_type,
    std::shared_ptr<SyncEventQueue> sync_event_queue)
    : BoundedPausableDisposableQueue<SyncEvents>(max_concurrent_readers),
      sync_event_executor_type_(canonical_executor_type(sync_event_executor_type)),
      sync_event_queue_(std::move(sync_event_queue)) {}

void BoundedPausableDisposableSyncEventQueue::put_sync_event(const std::shared_ptr<SyncEvent>& sync_event) {
  if (is_disposed()) throw QueueDisposedError();
  // The event is stored before the wake-up, so a woken reader can find it. An event that is not
  // yet executable wakes nobody here.
  sync_event_queue_->put_sync_event(sync_event);
  if (sync_event_queue_->is_executable(*sync_event)) notify();
}

void BoundedPausableDisposableSyncEventQueue::put(SyncEvents sync_events, bool /*block*/,
                                                  std::optional<Seconds> /*timeout*/) {
  // Blocking and timeout do not apply. If the queue is disposed midway, the error leaves the
  // earlier events of the list queued.
  for (const auto& sync_event : sync_events) put_sync_event(sync_event);
}

SyncEvents BoundedPausableDisposableSyncEventQueue::take_now() {
  SyncEvents events = sync_event_queue_->get_executable_sync_events(sync_event_executor_type_);
  // Another reader may have taken the events since `has_items_now` said yes, so an empty batch is
  // reported as an empty queue, not returned.
  if (events.empty()) throw QueueEmpty();
  return events;
}

bool BoundedPausableDisposableSyncEventQueue::has_items_now() {
  return sync_event_queue_->has_events_of_type_to_execute(sync_event_executor_type_);
}

// The storage hooks, for the base's own paths (size, snapshot, a plain get): the same answers.
std::size_t BoundedPausableDisposableSyncEventQueue::_qsize() const {
  // A yes-or-no answer, not a count: five ready events still give 1.
  return sync_event_queue_->has_events_of_type_to_execute(sync_event_executor_type_) ? 1 : 0;
}

SyncEvents BoundedPausableDisposableSyncEventQueue::_get() { return take_now(); }

void BoundedPausableDisposableSyncEventQueue::_put(SyncEvents sync_events) {
  // Unlike `put_sync_event`, this neither checks for disposal nor wakes a reader.
  for (const auto& sync_event : sync_events) sync_event_queue_->put_sync_event(sync_event);
}

}  // namespace quarn
