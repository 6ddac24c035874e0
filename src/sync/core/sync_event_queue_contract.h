// What change detection asks of a side's sync event queue (the queue itself: sync/core/sync_event_queue):
// the pipeline's last stage hands it new events, and a monitor asks whether it still has work.
// Kept this small so that a monitor and its stages can be tested against a recording queue.
//
// Any thread; the queue says which lock guards what.
#pragma once

#include <memory>

namespace quarn {

class SyncEvent;

class SyncEventQueueContract {
 public:
  virtual ~SyncEventQueueContract() = default;

  // The pipeline's entry: queues a new event of this side.
  virtual void add_sync_event(std::shared_ptr<SyncEvent> sync_event) = 0;
  // Whether the queue is not idle (an event waits, is retried or runs).
  virtual bool has_work() const = 0;
};

}  // namespace quarn
