// The one serial poster of the status notifications of the communication watchdog and the
// authentication manager: a component queues a notification while it holds its own lock (so the
// queue order is the order of its status changes), releases the lock, and then calls `dispatch`.
// Queued notifications are posted one at a time, in queue order, by whichever thread dispatches
// first; a thread that finds another (or an outer frame of itself, inside a handler) already posting
// returns at once and leaves its notifications to that one. So OFFLINE never overtakes the ONLINE
// before it (nor AUTH_FAILED the AUTH_READY), no component lock is held while handlers run, and a
// handler that reports a status from inside a notification neither deadlocks nor recurses.
//
// A notification queued by a thread may thus be posted on another thread, after `dispatch` has
// returned on the first. An exception from a handler is logged and the next notification posted.
//
// Threads: any thread may call any operation. `mutex_` guards the queue and the poster's identity;
// it is a leaf (taken under a component's lock by `enqueue`) and never held while posting.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/notification.h"

namespace quarn {

class StatusNotificationDispatcher {
 public:
  using Poster = std::function<void(const Notification&)>;

  // `poster` posts one notification (no value: the notification center).
  explicit StatusNotificationDispatcher(Poster poster = {});
  StatusNotificationDispatcher(const StatusNotificationDispatcher&) = delete;
  StatusNotificationDispatcher& operator=(const StatusNotificationDispatcher&) = delete;

  // The dispatcher the engine's components share unless given another.
  static std::shared_ptr<StatusNotificationDispatcher> shared();

  // Appends to the queue; posts nothing. May be called under the caller's own lock.
  void enqueue(std::shared_ptr<const Notification> notification);
  // Posts the queued notifications unless another poster is at work. Call with no lock held.
  void dispatch();
  // Whether nothing is queued and nobody is posting.
  bool is_idle() const;

 private:
  const Poster poster_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Notification>> queue_;  // guarded by mutex_
  std::thread::id poster_thread_;                          // guarded by mutex_; empty while nobody posts
};

}  // namespace quarn
