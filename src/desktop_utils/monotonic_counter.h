// The program's clock for durations, holds and deadlines: seconds from an undefined origin that
// never decrease within the process, even when the raw monotonic clock steps back.
//
// `monotonic_counter()` reads the one process-wide wrapper over the system's monotonic clock.
// Tests build their own wrapper over a scripted raw clock. Any thread may read.
//
// A reading takes no lock: it loads the last value handed out, reads the raw clock and raises the
// last value to its own with one compare-and-swap. Values never decrease in the order the calls
// are made: a call that begins after another has returned never gets less. Two calls that overlap
// may return in either order; a call whose swap loses to a later reading returns its own (smaller)
// reading without storing it. Equal values are possible (a held hiccup). Only a raw clock that
// steps back below the last value takes `mutex_`, which serialises the handling of the step.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace quarn {

class MonotonicCounterWrapper {
 public:
  using RawClock = std::function<double()>;

  // A drop of the raw clock of at most this many seconds is a hiccup and is held flat; a larger
  // one means the clock was recycled, and counting continues from the previous reading.
  static constexpr double hiccup_window = 5.0;

  explicit MonotonicCounterWrapper(RawClock raw_clock);
  MonotonicCounterWrapper(const MonotonicCounterWrapper&) = delete;
  MonotonicCounterWrapper& operator=(const MonotonicCounterWrapper&) = delete;

  double operator()();

 private:
  // A raw reading below the last value handed out: a hiccup or a recycled clock.
  std::optional<double> stepped_back(double base, double last, double raw_value);

  RawClock raw_clock_;
  // The last value handed out: base + the last raw value kept. A quiet NaN while a recycled clock
  // is being taken over (readers then wait on `mutex_`).
  alignas(64) std::atomic<double> last_value_{0.0};
  // What is added to raw values: the sum of the raw values at which the clock was recycled.
  // Written only under `mutex_` while `last_value_` is NaN.
  alignas(64) std::atomic<double> base_value_{0.0};
  std::mutex mutex_;
};

// The system's monotonic clock in seconds (CLOCK_MONOTONIC, nanoseconds / 1e9).
double raw_monotonic_seconds();

// Seconds on the process-wide protected monotonic clock.
double monotonic_counter();

}  // namespace quarn
