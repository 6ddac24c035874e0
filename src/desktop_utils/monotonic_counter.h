// The program's clock for durations, holds and deadlines: seconds from an undefined origin that
// never decrease within the process, even when the raw monotonic clock steps back.
//
// `monotonic_counter()` reads the one process-wide wrapper over the system's monotonic clock.
// Tests build their own wrapper over a scripted raw clock. Any thread may read; one mutex per
// wrapper guards the remembered values.
#pragma once

#include <functional>
#include <mutex>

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
  RawClock raw_clock_;
  std::mutex mutex_;  // guards the two values below
  double previous_raw_value_ = 0.0;
  double base_value_ = 0.0;
};

// The system's monotonic clock in seconds (CLOCK_MONOTONIC, nanoseconds / 1e9).
double raw_monotonic_seconds();

// Seconds on the process-wide protected monotonic clock.
double monotonic_counter();

}  // namespace quarn
