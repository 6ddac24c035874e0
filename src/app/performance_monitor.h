// The process-metrics sampler: the daemon thread "PerformanceMonitor" samples this process once per
// interval until it is told to stop, then processes the samples and the marked performance events
// and writes the record (JSON) to its data file.
//
//   PerformanceMonitor monitor({.interval = Seconds(1), .output_file_sys_path = folder / "process_metrics.data"});
//   monitor.start();
//   ...
//   monitor.stop();          // returns at once; the thread writes the file
//
// Building a monitor enables the marking of performance events (util/performance_events.h). A
// failure on the thread (no sample taken before the stop, an unreadable /proc, an unwritable file)
// is logged with its stack as "Exception in performance monitor thread: {}. Shutting down thread."
// and the thread ends; the client goes on.
//
// Ownership: the profiling switch owns the monitor; the thread shares the monitor's state, so the
// monitor may be destroyed while the thread still writes. Threads: `start`, `stop` and
// `wait_for_end` from any thread; `State::mutex` guards the stop flag and the sample count.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/process_metrics.h"
#include "desktop_utils/seconds.h"

namespace quarn {

class SyncThread;

class PerformanceMonitor {
 public:
  struct Options {
    Seconds interval{1.0};
    std::string output_file_sys_path;
    // Takes one sample; none: a ProcessReader of this process.
    std::function<ProcessSample()> take_sample;
  };

  explicit PerformanceMonitor(Options options);
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  void start();
  // Signals the thread to finish; it writes its file on its own.
  void stop();
  // Waits at most `timeout` for the thread to end; whether it ended.
  bool wait_for_end(Seconds timeout);
  // The samples taken so far.
  std::size_t sample_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
