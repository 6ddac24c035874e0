// The communication watchdog: keeps each side's connection status, and while a side is offline asks
// its online check every 3 seconds until it answers true; then the side is ONLINE again.
//
//   watchdog.register_check_communication_online_callbacks({{local_id, is_local_online}, ...});
//   watchdog.control(SyncControl::START);          // starts the "CommunicationWatchdog" thread
//   watchdog.notify_communication_offline(quarn_id);  // a request failed for lack of connection
//
// Every change of a status posts a CommunicationStatusChangedNotification (status and adapter id),
// which the soft-pause handlers of the engine act on. Statuses may be set before START (the
// notifications are posted; nothing polls until the thread runs).
//
// Threads: any thread may report a side offline, also from inside a notification handler. The
// watchdog's mutex (`Shared::mutex`, level of the watchdog lock) guards the statuses and checks and
// is held only to copy or set them: the online checks (network calls) and the 3-second wait run
// without it, and a status is set only when no new offline report came in while its check ran.
// Notifications are queued under the mutex and posted after it is released through the shared
// serial dispatcher, so OFFLINE and ONLINE of a side reach the handlers in the order they were set.
// The thread owns what it uses (`Shared`); a bounded join that gives up leaves it on live objects.
// An online check that raises ends the thread with an unhandled-exception report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/event.h"
#include "desktop_utils/seconds.h"
#include "sync/core/status_notification_dispatcher.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_thread.h"

namespace quarn {

class CommunicationWatchdog : public SyncControlFSM {
 public:
  using OnlineCheck = std::function<bool()>;
  // Waits on `delay_event` for at most `timeout` (the stop hook sets it). Injected by tests.
  using DelayWait = std::function<void(const Event& delay_event, Seconds timeout)>;

  static constexpr double kPollWaitTime = 3.0;

  struct Options {
    Seconds poll_wait_time{kPollWaitTime};
    DelayWait delay_wait;  // no value: waits on the event
    std::shared_ptr<StatusNotificationDispatcher> dispatcher;  // no value: the shared one
  };

  CommunicationWatchdog();
  explicit CommunicationWatchdog(Options options);
  // Stops the thread when it still runs.
  ~CommunicationWatchdog() override;

  // adapter id -> online check; every adapter starts ONLINE. Must come before START.
  void register_check_communication_online_callbacks(std::map<std::string, OnlineCheck> check_communication_callbacks);
  // Sets the side OFFLINE (a notification only when it was ONLINE) and wakes the thread.
  void notify_communication_offline(const std::string& fs_adapter_id);
  // The side's status (ONLINE for a side never reported).
  std::string_view communication_status(const std::string& fs_adapter_id) const;
  // Whether the watchdog thread runs (asked on the control thread).
  bool has_running_thread() const { return thread_ && thread_->is_alive(); }

 protected:
  void on_start(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;

 private:
  struct Shared {
    std::shared_ptr<StatusNotificationDispatcher> dispatcher;
    Seconds poll_wait_time;
    DelayWait delay_wait;
    Event wake_event;
    Event delay_event;
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    bool checks_registered = false;                 // guarded by mutex
    std::map<std::string, std::string_view> statuses;  // guarded by mutex
    std::map<std::string, OnlineCheck> checks;         // guarded by mutex
    // Counts the offline reports of each side, so that a check that began before a report does not
    // set the side online.
    std::map<std::string, std::uint64_t> offline_reports;  // guarded by mutex

    // Sets the status when it differs (when `expected_reports` is given, only if no offline report
    // came in since); queues the notification under the mutex and posts after releasing it.
    void set_status(const std::string& fs_adapter_id, std::string_view status,
                    std::optional<std::uint64_t> expected_reports = std::nullopt);
    void run();
  };

  void stop_thread();

  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncThread> thread_;  // set by the start hook, which runs under the control lock
};

}  // namespace quarn
