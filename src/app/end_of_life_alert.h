// The reminder that the operating system is no longer supported: when the setting
// app.eol.should_eol is true, a daemon timer posts OSEndOfLifeNotification (the user-friendly
// system name and app.eol.date) first after a random whole number of seconds from 300 to the
// larger of 300 and app.eol.show_alert_max_first_interval, then every app.eol.show_alert_interval
// seconds, for the rest of the run. The built-in configuration never turns it on on Linux.
//
// Threads: called once, by the application object as it starts to run; returns at once. The
// notifications are posted on the timer's thread (an unnamed daemon SyncThread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "desktop_utils/timing.h"

namespace quarn {

struct EndOfLifeAlertOptions {
  // Draws a whole number from [low, high], both ends included; none: a system random generator.
  std::function<std::int64_t(std::int64_t low, std::int64_t high)> random_integer;
  // Starts the repeating timer with the first wait and the interval in seconds; none: set_interval
  // on a daemon SyncThread.
  std::function<IntervalTimer(double first_wait, double interval, std::function<void()> tick)> start_interval;
};

// Starts the timer when app.eol.should_eol is true and returns it (the application never stops
// it); none when the timer is not needed.
std::optional<IntervalTimer> setup_end_of_life_alert_display_if_needed(EndOfLifeAlertOptions options = {});

}  // namespace quarn
