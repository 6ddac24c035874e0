// The reader queue through which the executors of one kind read one side's sync event queue: a
// bounded pausable queue (at most `max_concurrent_readers` executors inside at once: taking, and
// with `get_with_context` executing, their events) that stores nothing itself.
//
// - `put_sync_event` hands the event to the sync event queue, then wakes one waiting reader when
//   the event is ready (UNPROCESSED without a dependency).
// - A reader waits, under the one admission counter of the base, until the queue is disposed
//   (disposed error) or it is not paused, the bound has room and the sync event queue has a ready
//   event of this kind; then it asks for the next ready events; none counts as an empty queue and
//   the reader waits again.
// - Its size is 1 while the sync event queue has an event this kind may take now, else 0.
//
// Threads: any thread. Lock order: the read-condition mutex of the base (which also guards the
// admission counter) comes before the sync event queue's lock, except that the sync event queue wakes readers (taking the
// read-condition mutex) while it holds its lock; under the read-condition mutex a reader only asks
// `has_events_of_type_to_execute`, which never waits for that lock. No storage mutex is held while
// the sync event queue is called.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sync/core/sync_event_queue.h"
#include "util/bounded_pausable_disposable_queue.h"

namespace quarn {

class BoundedPausableDisposableSyncEventQueue final : public BoundedPausableDisposableQueue<SyncEvents> {
 public:
  BoundedPausableDisposableSyncEventQueue(std::int64_t max_concurrent_readers, std::string_view sync_event_executor_type,
                                          std::shared_ptr<SyncEventQueue> sync_event_queue);

  // Queues the event in the sync event queue; raises QueueDisposedError once disposed.
  void put_sync_event(const std::shared_ptr<SyncEvent>& sync_event);
  // Queues every event of the list (see put_sync_event).
  void put(SyncEvents sync_events, bool block = true, std::optional<Seconds> timeout = std::nullopt) override;

  std::string_view sync_event_executor_type() const { return sync_event_executor_type_; }
  const std::shared_ptr<SyncEventQueue>& sync_event_queue() const { return sync_event_queue_; }

 protected:
  SyncEvents take_now() override;
  bool has_items_now() override;
  std::size_t _qsize() const override;
  SyncEvents _get() override;
  void _put(SyncEvents sync_events) override;

 private:
  const std::string_view sync_event_executor_type_;
  const std::shared_ptr<SyncEventQueue> sync_event_queue_;
};

}  // namespace quarn
