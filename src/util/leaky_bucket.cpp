/*
 * Limits how often operations run: free room starts at the full size, grows with elapsed time and
 * shrinks by one per allowed operation, and the blocking call sleeps and asks again until one is
 * allowed.
 */
#include "util/leaky_bucket.h"

#include <algorithm>

#include "desktop_utils/errors.h"
#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"

namespace quarn {

LeakyBucket::LeakyBucket(double size, double max_average_rate, Clock clock, Sleeper sleeper)
    : size_(size),
      max_average_rate_(max_average_rate),
      clock_(clock ? std::move(clock) : Clock(monotonic_counter)),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(background_thread_sleep)),
      free_(size) {
  // An operation needs one whole unit, so a smaller bucket could never allow any.
  quarn_verify<ValueError>().true_(size >= 1, "Cannot create leaky bucket with size {}", size);
  quarn_verify<ValueError>().true_(max_average_rate > 0, "Cannot create leaky bucket with max average rate {}",
                                   max_average_rate);
  last_check_ = clock_();
}

std::pair<bool, double> LeakyBucket::allows_operation() {
  const double now = clock_();
  // Refills for the time since the last check, capped at the size; a clock that steps back adds
  // nothing.
  free_ = std::min(size_, free_ + std::max(0.0, now - last_check_) * max_average_rate_);
  last_check_ = now;
  if (free_ >= 1) {
    free_ -= 1;
    quarn_assert(free_ >= 0, "leaky bucket went below empty: {}", free_);
    return {true, 0.0};
  }
  // With 0.5 free and a rate of 2 per second, the wait is 0.25 seconds.
  return {false, (1 - free_) / max_average_rate_};
}

void LeakyBucket::wait_until_operation_allowed() {
  double total_wait = 0;
  while (true) {
    auto [allowed, wait] = allows_operation();
    if (allowed) break;
    QLOG_DEBUG("leaky bucket: operation must wait {}", wait);
    sleeper_(Seconds(wait));
    total_wait += wait;
  }
  QLOG_DEBUG("leaky bucket: operation allowed, (total wait: {})", total_wait);
}

}  // namespace quarn
