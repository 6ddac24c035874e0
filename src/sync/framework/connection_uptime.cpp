/*
 * Adds up connected time by reducing each status notification to connected or not and acting only
 * on a change between the two: finished stretches go into a sum, and a reader adds the open one
 * from the clock.
 */
#include "sync/framework/connection_uptime.h"

#include "desktop_utils/monotonic_counter.h"
#include "util/sync_app_status_notification.h"

namespace quarn {

namespace {
constexpr std::string_view kSubscriberName = "ConnectionUptime";
}  // namespace

ConnectionUptime::ConnectionUptime(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_counter)) {
  // Subscribing comes after the fields are initialized, because the callback reaches them through
  // `this`.
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriberName, [this](const SyncAppStatusNotification& notification) { on_status(notification.current_status()); });
}

ConnectionUptime::~ConnectionUptime() {
  NotificationCenter::get_shared_instance().unsubscribe(kSubscriberName, subscription_);
}

bool ConnectionUptime::is_connected_status(std::string_view status) {
  return status == SyncAppStatusValue::SETUP || status == SyncAppStatusValue::IN_PROGRESS ||
         status == SyncAppStatusValue::SCANNING || status == SyncAppStatusValue::COMPLETE;
}

void ConnectionUptime::on_status(std::string_view current_status) {
  const bool connected_now = is_connected_status(current_status);
  std::lock_guard guard(mutex_);
  const double now = clock_();
  // A move between two connected statuses changes nothing; restarting the stretch there would lose
  // its seconds so far.
  if (connected_now && !connected_) {
    stretch_start_ = now;
    connected_ = true;
  } else if (!connected_now && connected_) {
    // Connected at 10 and offline at 25 adds 15.
    accumulated_ += now - stretch_start_;
    connected_ = false;
  }
}

double ConnectionUptime::total_duration() const {
  std::lock_guard guard(mutex_);
  return connected_ ? accumulated_ + (clock_() - stretch_start_) : accumulated_;
}

}  // namespace quarn
