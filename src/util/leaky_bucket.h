// The leaky-bucket rate limiter that paces telemetry uploads: up to `size` operations at once, and
// `max_average_rate` operations per second over long periods.
//
// The bucket refills continuously at the average rate up to its size, and each allowed operation
// takes one unit out. Time is read from the protected monotonic clock (a setting back of the wall
// clock must not stop the uploads for hours); the clock and the sleep are parameters, so tests run
// without waiting.
//
// Not synchronised: its user (the telemetry scheduler) calls it from one thread.
#pragma once

#include <functional>
#include <utility>

#include "desktop_utils/seconds.h"
#include "util/bucket.h"

namespace quarn {

class LeakyBucket final : public Bucket {
 public:
  using Clock = std::function<double()>;            // seconds, never decreasing
  using Sleeper = std::function<void(Seconds)>;     // waits on the calling thread

  // ValueError "Cannot create leaky bucket with size {}" for a size below 1, "Cannot create leaky
  // bucket with max average rate {}" for a rate of 0 or less. By default the clock is
  // `monotonic_counter` and the sleep `background_thread_sleep`.
  LeakyBucket(double size, double max_average_rate, Clock clock = {}, Sleeper sleeper = {});

  std::pair<bool, double> allows_operation() override;
  void wait_until_operation_allowed() override;

 private:
  const double size_;
  const double max_average_rate_;
  Clock clock_;
  Sleeper sleeper_;
  double free_;        // operations that may run now, fractional
  double last_check_;  // clock reading of the last refill
};

}  // namespace quarn
