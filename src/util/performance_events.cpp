/*
 * Times marked blocks of code for two recorders. A PerformanceEventBlock notes at its start which
 * recorders are on, and its destructor hands a start and stop time to PerformanceEventMetrics and
 * durations to CallGraphProfiler. A stack for each thread links a block to the one around it, so
 * blocks must end on their own thread in reverse order of their start. Raw points become metrics
 * when process is called; the call graph is written out as callgrind text.
 */
#include "util/performance_events.h"

#include <cstdlib>

#include <fmt/format.h>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

// The calling thread's open marked calls in the call graph: name and the inclusive time of the
// calls made inside it so far.
struct OpenCall {
  std::string name;
  std::int64_t children_us = 0;
};
thread_local std::vector<OpenCall> open_calls;

}  // namespace

void PerformanceEventMetrics::enable_marking() { marking_enabled_.store(true, std::memory_order_release); }

// A block reads the flag only at its start, so one already open still adds its point.
void PerformanceEventMetrics::disable_marking() { marking_enabled_.store(false, std::memory_order_release); }

void PerformanceEventMetrics::add_data_point(const std::string& event_name, Clock::time_point start,
                                             Clock::time_point stop) {
  std::lock_guard lock(mutex_);
  raw_data_points_[event_name].push_back({start, stop});
}

std::map<std::string, std::vector<PerformanceEventMetrics::RawDataPoint>> PerformanceEventMetrics::raw_data_points()
    const {
  std::lock_guard lock(mutex_);
  return raw_data_points_;
}

void PerformanceEventMetrics::process(Clock::time_point zero) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  const auto seconds_from_zero = [zero](Clock::time_point at) {
    // The distance is taken without sign, in whole seconds within a day: 5 s before zero gives 5,
    // and 90000 s after it gives 3600.
    const auto distance = at >= zero ? at - zero : zero - at;
    return std::chrono::duration_cast<std::chrono::seconds>(distance).count() % kDay;
  };
  std::lock_guard lock(mutex_);
  for (const auto& [name, points] : raw_data_points_) {
    auto& metrics = metrics_[name];
    for (const RawDataPoint& point : points) metrics.emplace_back(seconds_from_zero(point.start), seconds_from_zero(point.stop));
  }
  // Cleared under the same lock as the loop, so no point is lost in between and the next call does
  // not add these again.
  raw_data_points_.clear();
}

std::map<std::string, std::vector<PerformanceEventMetrics::Metric>> PerformanceEventMetrics::metrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

void CallGraphProfiler::start() {
  std::lock_guard lock(mutex_);
  functions_.clear();
  running_.store(true, std::memory_order_release);
}

// The collected functions stay readable until the next start. Blocks still open now are left out,
// because their destructor asks running() again.
void CallGraphProfiler::stop() { running_.store(false, std::memory_order_release); }

void CallGraphProfiler::record_call(const std::string& caller, const std::string& name, std::int64_t inclusive_us,
                                    std::int64_t self_us) {
  std::lock_guard lock(mutex_);
  Function& function = functions_[name];
  function.self_us += self_us;
  function.count += 1;
  if (!caller.empty()) {
    // An inner call ends before its caller, so this may create the caller's entry before the
    // caller itself is recorded.
    Calls& calls = functions_[caller].callees[name];
    calls.count += 1;
    calls.inclusive_us += inclusive_us;
  }
}

std::map<std::string, CallGraphProfiler::Function> CallGraphProfiler::functions() const {
  std::lock_guard lock(mutex_);
  return functions_;
}

std::string CallGraphProfiler::callgrind_text() const {
  // Works on a copy, so recording threads do not wait while the text is built.
  const auto graph = functions();
  std::int64_t total = 0;
  // Self times are summed because inclusive times would count nested calls more than once.
  for (const auto& [name, function] : graph) total += function.self_us;
  std::string text = "# callgrind format\nversion: 1\ncreator: quarn-sync\npositions: line\nevents: Microseconds\n";
  text += fmt::format("summary: {}\n\nfl=quarn\n", total);
  for (const auto& [name, function] : graph) {
    text += fmt::format("\nfn={}\n0 {}\n", name, function.self_us);
    for (const auto& [callee, calls] : function.callees)
      text += fmt::format("cfn={}\ncalls={} 0\n0 {}\n", callee, calls.count, calls.inclusive_us);
  }
  return text;
}

PerformanceEventBlock::PerformanceEventBlock(std::string_view event_name)
    : name_(event_name), uncaught_at_start_(std::uncaught_exceptions()) {
  marking_ = PerformanceEventMetrics::get_shared_instance().marking_enabled();
  // Must come before the push below: the destructor does not run after a throwing constructor, and
  // the entry would stay on the stack.
  if (marking_ && name_.empty()) throw ValueError("Specify a valid event name!");
  if (CallGraphProfiler::get_shared_instance().running()) {
    in_call_graph_ = true;
    open_calls.push_back({name_.empty() ? std::string("<unnamed>") : name_, 0});
    steady_start_ = std::chrono::steady_clock::now();
  }
  if (marking_) start_ = PerformanceEventMetrics::Clock::now();
}

PerformanceEventBlock::~PerformanceEventBlock() {
  // Compared with the count at the start, not with zero, so a block opened in a destructor during
  // unwinding can still end normally.
  const bool failed = std::uncaught_exceptions() > uncaught_at_start_;
  try {
    if (marking_ && !failed) {
      PerformanceEventMetrics::get_shared_instance().add_data_point(name_, start_, PerformanceEventMetrics::Clock::now());
    }
    // A call left by an exception gets no data point but still counts in the call graph.
    if (in_call_graph_) {
      const auto inclusive =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - steady_start_).count();
      // Popped even if the profiler has stopped meanwhile, to keep the stack in step with the open
      // blocks.
      OpenCall call = std::move(open_calls.back());
      open_calls.pop_back();
      std::string caller;
      if (!open_calls.empty()) {
        // A call of 100 us with inner calls of 30 and 20 us collects 50 us here, which leaves 50
        // us as its self time.
        open_calls.back().children_us += inclusive;
        caller = open_calls.back().name;
      }
      auto& profiler = CallGraphProfiler::get_shared_instance();
      if (profiler.running())
        profiler.record_call(caller, call.name, inclusive, std::max<std::int64_t>(0, inclusive - call.children_us));
    }
  } catch (...) {
    // A profiler that cannot record (no memory) must not end the marked code.
  }
}

}  // namespace quarn
