/*
 * Turns status notifications into heap releases on a separate thread. The callback records a
 * request in the shared state and signals; the thread's loop takes the request and runs the
 * release with the mutex free, so a poster never waits for a release. Construction goes from
 * options to thread to subscription, and destruction undoes it from the subscription backwards.
 */
#include "app/idle_memory_release.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop_utils/log/log.h"
#include "os/heap.h"
#include "sync/core/sync_thread.h"
#include "util/sync_app_status_notification.h"

namespace quarn {

namespace {
constexpr std::string_view kSubscriber = "IdleMemoryRelease";
}  // namespace

struct IdleMemoryRelease::Shared {
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;
  bool stopping = false;
  int requested = 0;
  std::optional<std::chrono::steady_clock::time_point> last_request;

  // A request inside the interval is dropped, not postponed, and does not move last_request. With
  // 60 s, completions at 0, 30 and 61 s make two requests, at 0 and 61. The clock runs under the
  // mutex, so a supplied one must not call requested().
  void on_complete() {
    {
      std::lock_guard lock(mutex);
      const auto now = options.clock();
      if (last_request && now - *last_request < options.min_interval) return;
      last_request = now;
      pending = true;
      ++requested;
      wake.notify_one();
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // The predicate also catches a request or stop made before the thread first waits.
      wake.wait(lock, [this] { return pending || stopping; });
      // Stopping wins over a pending request, which is then dropped.
      if (stopping) return;
      // Cleared before the release, so a request that arrives while it runs causes another pass;
      // several such requests collapse into one.
      pending = false;
      lock.unlock();
      try {
        const bool released = options.release();
        QLOG_DEBUG("Sync is complete: {}", released ? "freed memory was given back to the system"
                                                    : "no freed memory to give back to the system");
      } catch (const std::exception& error) {
        QLOG_WARNING("Giving freed memory back to the system failed: {}", error.what());
      }
      lock.lock();
    }
  }
};

IdleMemoryRelease::IdleMemoryRelease(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  // Both defaults must be in place before the thread starts, because the loop reads
  // options.release without the lock.
  if (!shared_->options.clock) shared_->options.clock = [] { return std::chrono::steady_clock::now(); };
  if (!shared_->options.release) shared_->options.release = os::release_free_heap;
  std::shared_ptr<Shared> shared = shared_;
  thread_ = std::make_shared<SyncThread>([shared] { shared->run(); }, "IdleMemoryRelease", /*daemon=*/true);
  thread_->start();
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [shared](const SyncAppStatusNotification& notification) {
        if (notification.current_status() == SyncAppStatusValue::COMPLETE) shared->on_complete();
      });
}

IdleMemoryRelease::~IdleMemoryRelease() {
  try {
    NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  } catch (...) {
    // The center was reset under us (tests); nothing is subscribed any more.
  }
  {
    // Set under the mutex so the loop cannot miss it between testing its predicate and going to
    // sleep.
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_one();
  }
  thread_->join();
}

int IdleMemoryRelease::requested() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requested;
}

}  // namespace quarn
