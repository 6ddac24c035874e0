/*
 * Turns one on/off setting into a repeating reminder: the setup function reads the configuration,
 * draws the first wait, starts the timer and hands it to the caller, and each tick then posts a
 * notification. The draw and the timer start come from the options where the caller supplies them,
 * otherwise from the helpers here. When the setting is false, nothing is drawn and no timer is
 * made.
 */
#include "app/end_of_life_alert.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "app/sync_app_notification.h"
#include "conf/configuration.h"
#include "desktop_utils/os_utils.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

constexpr std::int64_t kShortestFirstWait = 300;

// The generator is per thread and seeded once, so draws need no lock. The distribution requires
// low <= high.
std::int64_t system_random_integer(std::int64_t low, std::int64_t high) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(low, high)(generator);
}

IntervalTimer start_daemon_interval(double first_wait, double interval, std::function<void()> tick) {
  return set_interval(interval, std::move(tick),
                      SetIntervalOptions{.first_interval = first_wait,
                                         .thread_factory = [](Thread::Target body) -> std::shared_ptr<Thread> {
                                           return std::make_shared<SyncThread>(std::move(body), std::string(),
                                                                               /*daemon=*/true);
                                         }});
}

// Looks up the system name and the date on each tick, not when the timer is set up.
void post_end_of_life_notification() {
  NotificationCenter::get_shared_instance().notify(OSEndOfLifeNotification(
      get_user_friendly_os_string(), Configuration::get_shared_instance().get_string("app.eol.date")));
}

}  // namespace

std::optional<IntervalTimer> setup_end_of_life_alert_display_if_needed(EndOfLifeAlertOptions options) {
  const Configuration& configuration = Configuration::get_shared_instance();
  if (!configuration.get_bool("app.eol.should_eol")) return std::nullopt;

  QLOG_INFO("Initializing the continuous End of Life Alert");
  // Keeps the range from being inverted: a setting of 60 gives 300 to 300, so a first wait of
  // exactly 300, and a setting of 3600 gives 300 to 3600.
  const std::int64_t longest_first_wait =
      std::max(kShortestFirstWait, configuration.get_int("app.eol.show_alert_max_first_interval"));
  const std::int64_t first_wait = options.random_integer
                                      ? options.random_integer(kShortestFirstWait, longest_first_wait)
                                      : system_random_integer(kShortestFirstWait, longest_first_wait);
  const double interval = configuration.get_double("app.eol.show_alert_interval");
  const auto start = options.start_interval ? std::move(options.start_interval) : start_daemon_interval;
  return start(static_cast<double>(first_wait), interval, post_end_of_life_notification);
}

}  // namespace quarn
