/*
 * Records which sides are offline and polls them from a thread of its own until their checks
 * succeed. An offline report changes the status and wakes the thread, which copies the offline
 * sides, runs their checks without the mutex and sets the passing ones online. Checks must be
 * registered before the start. A count of reports per side keeps a check's result from overriding
 * a report that came while it ran.
 */
#include "sync/core/communication_watchdog.h"

#include <tuple>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "util/status_change_notifications.h"

namespace quarn {
CommunicationWatchdog::CommunicationWatchdog() : CommunicationWatchdog(Options{}) {}

CommunicationWatchdog::CommunicationWatchdog(Options options)
    : SyncControlFSM("CommunicationWatchdog"), shared_(std::make_shared<Shared>()) {
  // Missing options get defaults: the shared dispatcher, and a delay that waits on the event and
  // so can be cut short by setting it.
  shared_->dispatcher = options.dispatcher ? std::move(options.dispatcher) : StatusNotificationDispatcher::shared();
  shared_->poll_wait_time = options.poll_wait_time;
  shared_->delay_wait = options.delay_wait ? std::move(options.delay_wait)
                                           : DelayWait([](const Event& delay_event, Seconds timeout) {
                                               delay_event.wait(timeout);
                                             });
}

CommunicationWatchdog::~CommunicationWatchdog() { stop_thread(); }

void CommunicationWatchdog::register_check_communication_online_callbacks(
    std::map<std::string, OnlineCheck> check_communication_callbacks) {
  std::lock_guard guard(shared_->mutex);
  for (auto& [fs_adapter_id, check] : check_communication_callbacks) {
    // A side reported offline before the checks came keeps that status, so that its ONLINE follows.
    shared_->statuses.try_emplace(fs_adapter_id, CommunicationStatus::ONLINE);
    // Registering a side again replaces its check but leaves its status alone.
    shared_->checks[fs_adapter_id] = std::move(check);
  }
  shared_->checks_registered = true;
}

void CommunicationWatchdog::notify_communication_offline(const std::string& fs_adapter_id) {
  {
    std::lock_guard guard(shared_->mutex);
    // Counted even when the side is already offline, since a repeated report must still outdate a
    // check in progress.
    ++shared_->offline_reports[fs_adapter_id];
  }
  shared_->set_status(fs_adapter_id, CommunicationStatus::OFFLINE);
}

std::string_view CommunicationWatchdog::communication_status(const std::string& fs_adapter_id) const {
  std::lock_guard guard(shared_->mutex);
  auto found = shared_->statuses.find(fs_adapter_id);
  return found == shared_->statuses.end() ? CommunicationStatus::ONLINE : found->second;
}

void CommunicationWatchdog::on_start(const SyncControlFlags& /*control_flags*/) {
  {
    std::lock_guard guard(shared_->mutex);
    quarn_assert(shared_->checks_registered, "Must register communication offline callback prior to START");
  }
  std::shared_ptr<Shared> shared = shared_;
  // The thread's function owns a share of the state instead of pointing at the watchdog, so the
  // state lives as long as the function does.
  thread_ = std::make_shared<SyncThread>([shared] { shared->run(); }, "CommunicationWatchdog");
  thread_->start();
}

void CommunicationWatchdog::on_stop(const SyncControlFlags& /*control_flags*/) { stop_thread(); }

void CommunicationWatchdog::stop_thread() {
  shared_->stop.store(true);
  shared_->wake_event.set();
  shared_->delay_event.set();
  if (thread_) thread_->join();  // an ended thread is joined too, so none is left unjoined
}

void CommunicationWatchdog::Shared::set_status(const std::string& fs_adapter_id, std::string_view status,
                                               std::optional<std::uint64_t> expected_reports) {
  {
    std::lock_guard guard(mutex);
    // Example: the thread copied count 3 and its check passed, but a new report made the count 4.
    // The ONLINE is then dropped and the side stays offline. Offline reports pass no count and
    // skip this test.
    if (expected_reports && offline_reports[fs_adapter_id] != *expected_reports) return;
    auto found = statuses.find(fs_adapter_id);
    // An unchanged status is not announced again. A side with no entry yet goes on, so even a
    // first ONLINE is announced.
    if (found != statuses.end() && found->second == status) return;
    const bool offline = status == CommunicationStatus::OFFLINE;
    QLOG_INFO("{} communication is {}.{}", get_upper_adapter_name(fs_adapter_id), status,
              offline ? "   Monitoring until communication restored." : "");
    statuses[fs_adapter_id] = status;
    // Queued under the mutex to keep notifications in the order of the changes; dispatched after
    // it, so a handler may call the watchdog again.
    dispatcher->enqueue(std::make_shared<CommunicationStatusChangedNotification>(fs_adapter_id, status));
    if (offline) wake_event.set();
  }
  dispatcher->dispatch();
}

void CommunicationWatchdog::Shared::run() {
  QLOG_INFO("CommunicationWatchdog thread starting up.");
  while (true) {
    wake_event.wait();
    if (stop.load()) break;
    // Cleared before the statuses are read: a side going offline after the copy sets the event
    // again and gets another round.
    wake_event.clear();

    // The offline sides, their checks and their report counts, copied under the mutex.
    std::vector<std::tuple<std::string, OnlineCheck, std::uint64_t>> offline;
    {
      std::lock_guard guard(mutex);
      for (const auto& [fs_adapter_id, status] : statuses) {
        if (status != CommunicationStatus::OFFLINE) continue;
        auto check = checks.find(fs_adapter_id);
        if (check == checks.end()) {
          QLOG_ERROR("No online check for {}: its communication cannot be restored", fs_adapter_id);
          // A side without a check is left out and does not by itself cause another round.
          continue;
        }
        offline.emplace_back(fs_adapter_id, check->second, offline_reports[fs_adapter_id]);
      }
    }

    for (const auto& [fs_adapter_id, check, reports] : offline) {
      if (stop.load()) break;
      bool restored = false;
      // Runs without the mutex, so a slow check does not hold up reports or status queries.
      if (check()) {
        set_status(fs_adapter_id, CommunicationStatus::ONLINE, reports);
        std::lock_guard guard(mutex);
        // Read back because `set_status` may have refused the change, or a new report may have
        // followed it; either way the side needs another check.
        restored = statuses[fs_adapter_id] == CommunicationStatus::ONLINE;
      }
      if (!restored) {
        // The thread wakes itself for the next round, as an unchanged offline status would not set
        // the event. The delay follows each side not restored, so two failing sides take two
        // delays per round.
        wake_event.set();
        delay_wait(delay_event, poll_wait_time);
      }
    }
  }
  QLOG_INFO("CommunicationWatchdog thread shutting down.");
}

}  // namespace quarn
