// Decides when telemetry is uploaded, on its own thread "MetricsScheduler": an attempt (within the
// leaky bucket's rate), then a wait for a new record or for the flush or failure time, then a pause
// that gathers more records into one upload; on stop, one last attempt bounded by
// metrics_collector.max_cleanup_time.
//
// Owned by the collector while sending is on. The thread shares `State` (the sender, the two events,
// the stop flag and the stop source) through a shared_ptr, so it never refers to a scheduler that
// is gone. The leaky bucket lives on the thread alone. Any thread may notify and stop; only the
// stopping thread sets the stop flag. A stop also ends a post in flight, so the last attempt starts
// at once.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "desktop_utils/event.h"

namespace quarn {

class MetricsSender;
class SyncThread;

class MetricsScheduler {
 public:
  static constexpr std::string_view THREAD_NAME = "MetricsScheduler";

  explicit MetricsScheduler(std::shared_ptr<MetricsSender> sender);
  // Stops the thread without waiting for it.
  ~MetricsScheduler();
  MetricsScheduler(const MetricsScheduler&) = delete;
  MetricsScheduler& operator=(const MetricsScheduler&) = delete;

  MetricsSender& metrics_sender() const;
  void start();
  // A record was stored: wakes the thread.
  void notify_new_event();
  // Asks the thread to end and wakes it; with `wait_until_done` joins it (bounded by
  // client.thread_wait_timeout, then a warning).
  void stop(bool wait_until_done = false);
  // Whether the calling thread is this scheduler's.
  bool is_scheduler_thread() const;

 private:
  struct State {
    std::shared_ptr<MetricsSender> sender;
    Event wake_up;
    Event stop_event;
    std::atomic<bool> stopping{false};
    std::stop_source stop_source;               // posts of the running loop
    std::stop_source last_attempt_stop_source;  // the post of the last attempt
    std::atomic<std::thread::id> thread_id{};
  };
  static void run(const std::shared_ptr<State>& state);
  static double cleanup_time();

  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
