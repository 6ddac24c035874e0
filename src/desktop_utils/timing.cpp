/*
 * Computes random spreads around a nominal time and builds waits and a repeating timer on Event.
 * The timer's loop runs on its own thread and shares only the stop event with the caller: the
 * event's wait serves as both the pause between calls and the signal to end.
 */
#include "desktop_utils/timing.h"

#include "desktop_utils/errors.h"
#include "desktop_utils/log/log.h"

#include <random>

namespace quarn {
double uniform_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

double randomize_timeout(double timeout, double random_scale) {
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(random_scale >= 0.0 && random_scale <= 1.0))
    throw ValueError(
        fmt::format("The random scale must be between 0 and 1 (inclusive).  Received {}", random_scale));
  // For a timeout of 10 and a scale of 0.5 the result lies from 5 up to 15; a random value of 0.25
  // gives 7.5.
  return timeout * (1.0 - random_scale + 2.0 * random_scale * uniform_random());
}

bool sleep_on_event(const Event& event, double seconds_to_sleep, std::string_view description, bool randomize,
                    double random_scale) {
  if (randomize && seconds_to_sleep != 0) seconds_to_sleep = randomize_timeout(seconds_to_sleep, random_scale);
  QLOG_DEBUG("{} is sleeping on event {} for {} seconds", description, event, seconds_to_sleep);
  return event.wait(Seconds(seconds_to_sleep));
}

IntervalTimer set_interval(double interval, std::function<void()> function, SetIntervalOptions options) {
  auto stop_event = std::make_shared<Event>();
  double first_wait = options.first_interval.value_or(interval);
  // The body holds its own reference to the event, so the timer keeps running even if the caller
  // drops the returned IntervalTimer.
  Thread::Target body = [stop_event, interval, first_wait, function = std::move(function),
                         post_stop_action = std::move(options.post_stop_action)] {
    double wait = first_wait;
    while (!stop_event->wait(Seconds(wait))) {
      function();
      wait = interval;
    }
    if (post_stop_action) post_stop_action();
  };
  std::shared_ptr<Thread> thread = options.thread_factory
                                       ? options.thread_factory(std::move(body))
                                       : std::make_shared<Thread>(std::move(body), std::string(), /*daemon=*/true);
  thread->start();
  return IntervalTimer{std::move(stop_event), std::move(thread)};
}

}  // namespace quarn
