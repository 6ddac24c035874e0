#include "desktop_utils/monotonic_counter.h"

#include "desktop_utils/log/log.h"

#include <time.h>

namespace quarn {

MonotonicCounterWrapper::MonotonicCounterWrapper(RawClock raw_clock) : raw_clock_(std::move(raw_clock)) {}

double MonotonicCounterWrapper::operator()() {
  double reading;
  double previous_raw_value;
  double raw_value;
  bool stepped_back;
  bool hiccup = false;
  {
    std::lock_guard lock(mutex_);
    raw_value = raw_clock_();
    previous_raw_value = previous_raw_value_;
    stepped_back = raw_value < previous_raw_value_;
    double kept = raw_value;
    if (stepped_back) {
      hiccup = previous_raw_value_ - raw_value <= hiccup_window;
      if (hiccup)
        kept = previous_raw_value_;
      else
        base_value_ += previous_raw_value_;
    }
    previous_raw_value_ = kept;
    reading = base_value_ + kept;
  }
  // Logged outside the lock: a log handler may itself read the clock.
  if (stepped_back)
    QLOG_ERROR("{:>}: monotonic_counter {:>}: prev: {}, new: {}", "linux", hiccup ? "hiccuped" : "recycled",
               previous_raw_value, raw_value);
  return reading;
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
