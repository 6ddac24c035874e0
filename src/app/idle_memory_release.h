// Gives freed memory back to the system when sync has finished its work: a first sync or a walk of
// a big tree frees far more than the program uses while it waits for changes, and the allocator
// would keep all of it.
//
// Each time the application status becomes COMPLETE, the release (os::release_free_heap) runs on
// this object's own thread, at most once per `min_interval` (a steady stream of small changes
// makes many short busy periods; each release walks the whole heap).
//
// Threads: the status notification is taken on the poster's thread and only wakes the releasing
// thread. The request and the stop flag live in state shared by the callback and the thread (a
// delivery may still be running when the destructor has unsubscribed), under its own mutex. The
// destructor unsubscribes, then ends the thread ("IdleMemoryRelease") and joins it, bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/notification_center.h"

namespace quarn {

class SyncThread;

struct IdleMemoryReleaseOptions {
  // None: the monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // None: os::release_free_heap.
  std::function<bool()> release;
  std::chrono::milliseconds min_interval{60000};
};

class IdleMemoryRelease {
 public:
  using Options = IdleMemoryReleaseOptions;

  explicit IdleMemoryRelease(Options options = {});
  ~IdleMemoryRelease();
  IdleMemoryRelease(const IdleMemoryRelease&) = delete;
  IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

  // How many releases the status changes have asked for so far.
  int requested() const;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  Subscription subscription_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
