#include "desktop_utils/monotonic_counter.h"

#include "log/log.h"

#include <time.h>

namespace quarn {

MonotonicCounterWrapper::MonotonicCounterWrapper(RawClock raw_clock) : raw_clock_(std::move(raw_clock)) {}

double MonotonicCounterWrapper::operator()() {
  std::lock_guard lock(mutex_);
  double raw_value = raw_clock_();
  if (raw_value < previous_raw_value_) {
    bool hiccup = previous_raw_value_ - raw_value <= hiccup_window;
    QLOG_ERROR("{:>}: monotonic_counter {:>}: prev: {}, new: {}", "linux", hiccup ? "hiccuped" : "recycled",
               previous_raw_value_, raw_value);
    if (hiccup)
      raw_value = previous_raw_value_;
    else
      base_value_ += previous_raw_value_;
  }
  previous_raw_value_ = raw_value;
  return base_value_ + raw_value;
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
