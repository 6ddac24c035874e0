/*
 * Turns an OFFLINE report into a background ping loop, and a successful ping into an ONLINE
 * notification. The subscription callback flips the shared status under the mutex, and the report
 * that made the change starts the worker. The worker alone flips it back, which arms the checker
 * for the next outage. The callback and the worker hold the state rather than the checker, so they
 * can outlast it.
 */
#include "util/network/network_connectivity_checker.h"

#include <atomic>
#include <mutex>
#include <string>

#include "conf/configuration.h"
#include "desktop_utils/event.h"
#include "desktop_utils/timing.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/status_change_notifications.h"

namespace quarn {

struct NetworkConnectivityChecker::State {
  explicit State(NetworkLayerOptions options) : network(std::move(options)) {}

  NetworkLayer network;
  // Set only when the checker goes away, to end a running check at once.
  Event wake_up;
  std::atomic<bool> disposed{false};
  std::atomic<std::uint64_t> checks_started{0};
  mutable std::mutex mutex;  // guards status
  std::string_view status = CommunicationStatus::ONLINE;
};

namespace {

// The body of "NetworkConnectivityCheckThread": pings until an answer comes, then posts ONLINE.
void check_connectivity(const std::shared_ptr<NetworkConnectivityChecker::State>& state) {
  QLOG_WARNING("Network appears to be down. Periodically pinging Quarn to check for connectivity");
  while (true) {
    if (state->disposed.load()) return;
    if (state->network.check_network_with_ping()) {
      QLOG_INFO("Network appears to have come back up!");
      break;
    }
    // Read on each pass, so a changed setting applies from the next wait.
    const double poll_time = Configuration::get_shared_instance().get_double("api.network_retry_poll_time");
    sleep_on_event(state->wake_up, poll_time, "NetworkConnectivityChecker");
  }
  // Catches a checker destroyed while the successful ping was under way.
  if (state->disposed.load()) return;
  {
    // The status changes before the post, so an OFFLINE report arriving during the post counts as
    // a new change and starts a new check.
    std::lock_guard lock(state->mutex);
    state->status = CommunicationStatus::ONLINE;
  }
  NotificationCenter::get_shared_instance().notify(
      CommunicationStatusChangedNotification(std::string(), CommunicationStatus::ONLINE));
}

// An OFFLINE report while ONLINE starts the check thread; anything else changes nothing.
void on_communication_status_changed(const std::shared_ptr<NetworkConnectivityChecker::State>& state,
                                     std::string_view status) {
  // The worker's own ONLINE post comes back through here and is ignored.
  if (status != CommunicationStatus::OFFLINE) return;
  bool changed = false;
  {
    std::lock_guard lock(state->mutex);
    // When several threads report OFFLINE together, just the first to take the lock sees a change.
    changed = state->status != CommunicationStatus::OFFLINE;
    state->status = CommunicationStatus::OFFLINE;
  }
  if (!changed) return;
  state->checks_started.fetch_add(1);
  SyncThread::invoke_function_on_worker_thread([state] { check_connectivity(state); },
                                               std::string(NetworkConnectivityChecker::kThreadName),
                                               /*is_daemon=*/true);
}

}  // namespace

NetworkConnectivityChecker::NetworkConnectivityChecker() : NetworkConnectivityChecker(NetworkLayerOptions{}) {}

NetworkConnectivityChecker::NetworkConnectivityChecker(NetworkLayerOptions network)
    : state_(std::make_shared<State>(std::move(network))) {
  // Captures the state, not `this`, so the callback touches no member of the checker.
  subscription_ = NotificationCenter::get_shared_instance().subscribe<CommunicationStatusChangedNotification>(
      "NetworkConnectivityChecker", [state = state_](const CommunicationStatusChangedNotification& notification) {
        on_communication_status_changed(state, notification.status());
      });
}

NetworkConnectivityChecker::~NetworkConnectivityChecker() {
  NotificationCenter::get_shared_instance().unsubscribe("NetworkConnectivityChecker", subscription_);
  // The flag is set before the event, so a worker woken by it finds `disposed` true and leaves.
  state_->disposed.store(true);
  state_->wake_up.set();
}

std::string_view NetworkConnectivityChecker::current_communication_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::uint64_t NetworkConnectivityChecker::checks_started() const { return state_->checks_started.load(); }

}  // namespace quarn
