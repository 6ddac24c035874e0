// Marked performance events, for the developer profilers (app/profiling_dispatcher.h).
//
// A block or a function marked as a performance event is timed each time it runs:
//   - while marking is enabled (the process-metrics sampler is built), each run that ends normally
//     adds a data point (start, stop; wall clock) to the event's list in `PerformanceEventMetrics`;
//     a run that ends with an exception adds none;
//   - while the call-graph profiler runs, each run is a call in `CallGraphProfiler`'s graph, nested
//     under the marked run it happened in on the same thread, and is written in the callgrind format.
// Outside both, marking costs two atomic loads.
//
//   void SyncExecutor::execute(...) {
//     QUARN_MARK_FUNCTION_AS_PERFORMANCE_EVENT();           // the event is named after the function
//     ...
//   }
//   { PerformanceEventBlock block("scan"); ... }             // a block
//   auto timed = mark_function_as_performance_event("upload", upload);
//
// Both recorders are process-wide singletons created on first use; any thread may mark. Each has
// one mutex that guards its data; it is held only to append or to read, never while marked code runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/singleton.h"

namespace quarn {

class PerformanceEventMetrics final : public Singleton<PerformanceEventMetrics> {
 public:
  static constexpr bool explicit_init_required = false;
  using Clock = std::chrono::system_clock;

  struct RawDataPoint {
    Clock::time_point start;
    Clock::time_point stop;
  };
  // (start, stop) in whole seconds from the first sample.
  using Metric = std::pair<std::int64_t, std::int64_t>;

  void enable_marking();
  void disable_marking();
  bool marking_enabled() const { return marking_enabled_.load(std::memory_order_acquire); }

  void add_data_point(const std::string& event_name, Clock::time_point start, Clock::time_point stop);
  std::map<std::string, std::vector<RawDataPoint>> raw_data_points() const;

  // Turns every raw data point into a metric relative to `zero` (the first sample's time): the
  // whole-second part, below one day, of the distance, without sign; then clears the raw points.
  void process(Clock::time_point zero);
  std::map<std::string, std::vector<Metric>> metrics() const;

 private:
  std::atomic<bool> marking_enabled_{false};
  mutable std::mutex mutex_;  // guards the two maps
  std::map<std::string, std::vector<RawDataPoint>> raw_data_points_;
  std::map<std::string, std::vector<Metric>> metrics_;
};

// The call graph of the marked events: per function its own time and its calls with their inclusive
// time, per calling function. Times are monotonic microseconds.
class CallGraphProfiler final : public Singleton<CallGraphProfiler> {
 public:
  static constexpr bool explicit_init_required = false;

  struct Calls {
    std::int64_t count = 0;
    std::int64_t inclusive_us = 0;
  };
  struct Function {
    std::int64_t self_us = 0;
    std::int64_t count = 0;
    std::map<std::string, Calls> callees;
  };

  // Drops what an earlier run gathered and starts recording.
  void start();
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // One finished call of `name` made inside `caller` (empty: at the top of its thread).
  void record_call(const std::string& caller, const std::string& name, std::int64_t inclusive_us, std::int64_t self_us);
  std::map<std::string, Function> functions() const;

  // The graph in the callgrind format (events: microseconds).
  std::string callgrind_text() const;

 private:
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;  // guards functions_
  std::map<std::string, Function> functions_;
};

// Marks the enclosing block as one run of the event `event_name`. An empty name raises ValueError
// "Specify a valid event name!" while marking is enabled.
class PerformanceEventBlock {
 public:
  explicit PerformanceEventBlock(std::string_view event_name);
  ~PerformanceEventBlock();
  PerformanceEventBlock(const PerformanceEventBlock&) = delete;
  PerformanceEventBlock& operator=(const PerformanceEventBlock&) = delete;

 private:
  std::string name_;
  int uncaught_at_start_ = 0;
  bool marking_ = false;
  bool in_call_graph_ = false;
  PerformanceEventMetrics::Clock::time_point start_;
  std::chrono::steady_clock::time_point steady_start_;
};

// `function` wrapped so that each call is one run of the event `event_name`.
template <typename F>
auto mark_function_as_performance_event(std::string event_name, F function) {
  return [event_name = std::move(event_name), function = std::move(function)](auto&&... arguments) -> decltype(auto) {
    const PerformanceEventBlock block(event_name);
    return std::invoke(function, std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace quarn

#define QUARN_MARK_FUNCTION_AS_PERFORMANCE_EVENT() \
  const ::quarn::PerformanceEventBlock quarn_performance_event_block_(__func__)
