// The library's timing kit: randomised timeouts, waits on an event, and the repeating timer.
//
// Background waits of the program are randomised around their nominal time, so that many clients
// (or many threads) do not wake in step. All functions may be called from any thread; the random
// source is per thread.
#pragma once

#include "desktop_utils/event.h"
#include "desktop_utils/seconds.h"
#include "desktop_utils/thread.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quarn {

// Uniform in [0, 1), from the calling thread's own generator.
double uniform_random();

// timeout × (1 − s + 2·s·r) for s = random_scale and r uniform in [0, 1): uniformly within ±s of
// the timeout. A scale outside [0, 1] raises ValueError.
double randomize_timeout(double timeout, double random_scale = 0.5);

// Waits on `event` for `seconds_to_sleep` (randomised with `random_scale`, 1.0 by default:
// anywhere between 0 and twice the time, unless `randomize` is false or the time is 0) and
// returns whether the event was set. Logs the wait at DEBUG with `description`.
bool sleep_on_event(const Event& event, double seconds_to_sleep, std::string_view description, bool randomize = true,
                    double random_scale = 1.0);

// A running repeating timer: setting `stop_event` ends it (within the current wait; a running
// call finishes first). Both members stay valid however long the caller keeps them.
struct IntervalTimer {
  std::shared_ptr<Event> stop_event;
  std::shared_ptr<Thread> thread;
};

struct SetIntervalOptions {
  // Runs on the timer's thread once the stop event ended the loop (not after a failed call).
  std::function<void()> post_stop_action;
  // The first wait; no value: the interval.
  std::optional<double> first_interval;
  // Makes the timer's (daemon) thread for the given body; no value: a plain daemon Thread.
  std::function<std::shared_ptr<Thread>(Thread::Target body)> thread_factory;
};

// Starts a daemon thread that waits the first interval and then, until the stop event is set,
// calls `function` and waits `interval` seconds again. An exception from `function` ends the
// timer and is reported by its thread. Returns at once.
IntervalTimer set_interval(double interval, std::function<void()> function, SetIntervalOptions options = {});

}  // namespace quarn
