#include "desktop_utils/monotonic_counter.h"

#include "desktop_utils/log/log.h"

#include <time.h>

#include <cmath>
#include <limits>

namespace quarn {

MonotonicCounterWrapper::MonotonicCounterWrapper(RawClock raw_clock) : raw_clock_(std::move(raw_clock)) {}

double MonotonicCounterWrapper::operator()() {
  while (true) {
    // The base before the last value: a base that belongs to a newer last value is never paired
    // with an older one.
    double base = base_value_.load(std::memory_order_acquire);
    double last = last_value_.load(std::memory_order_acquire);
    // Read after `last`: with a clock that does not step back, the reading cannot be below it.
    double raw_value = raw_clock_();
    double reading = base + raw_value;
    if (reading >= last) {  // false while `last` is NaN
      if (last_value_.compare_exchange_strong(last, reading, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return reading;
      }
      if (last >= reading) return reading;  // a later reading was stored meanwhile
      continue;                             // the value moved on in another way: read again
    }
    if (std::isnan(last)) {
      std::lock_guard wait_for_the_take_over(mutex_);
      continue;
    }
    if (std::optional<double> value = stepped_back(base, last, raw_value)) return *value;
  }
}

std::optional<double> MonotonicCounterWrapper::stepped_back(double base, double last, double raw_value) {
  const double previous_raw_value = last - base;
  const bool hiccup = previous_raw_value - raw_value <= hiccup_window;
  double value = last;  // a hiccup is held flat
  {
    std::lock_guard lock(mutex_);
    if (base_value_.load(std::memory_order_relaxed) != base) return std::nullopt;  // taken over meanwhile
    if (!hiccup) {
      // Counting continues from the previous reading.
      double expected = last;
      if (!last_value_.compare_exchange_strong(expected, std::numeric_limits<double>::quiet_NaN(),
                                               std::memory_order_acq_rel)) {
        return std::nullopt;  // another reading was stored meanwhile: read again
      }
      base_value_.store(last, std::memory_order_release);
      value = last + raw_value;
      last_value_.store(value, std::memory_order_release);
    }
  }
  // Logged outside the lock: a log handler may itself read the clock.
  QLOG_ERROR("{:>}: monotonic_counter {:>}: prev: {}, new: {}", "linux", hiccup ? "hiccuped" : "recycled",
             previous_raw_value, raw_value);
  return value;
}

double raw_monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1'000'000'000.0;
}

double monotonic_counter() {
  static MonotonicCounterWrapper counter(&raw_monotonic_seconds);
  return counter();
}

}  // namespace quarn
