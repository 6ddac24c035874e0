/*
 * Reduces notices about the session, the connection, the event queues, the monitors and the sync
 * framework to one status. Each subscription updates flags in a priority table; a recompute takes
 * the table's first set flag and, when that differs from the current status, stores it and posts
 * SyncAppStatusNotification. The queue and monitor flags are derived from lists of busy adapters,
 * since several adapters can be busy at once. The state is shared between the object and its
 * callbacks.
 */
#include "app/sync_app_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "app/authentication_notifications.h"
#include "app/sync_framework_status_notification.h"
#include "desktop_utils/log/log.h"
#include "sync/core/sync_event_queue.h"
#include "sync/monitor/monitor_status.h"
#include "util/status_change_notifications.h"

namespace quarn {

namespace {

constexpr std::string_view kSubscriber = "SyncAppStatus";
constexpr auto kBelowDebug = static_cast<log::Level>(5);

std::string table_text(const SyncAppStatusDetail& table) {
  std::vector<std::string> entries;
  for (const auto& [status, flag] : table) entries.push_back(fmt::format("{}: {}", status, flag));
  return fmt::format("[{}]", fmt::join(entries, ", "));
}

}  // namespace

// Changed only inside deliveries of the notification center (one at a time, under its lock);
// `current` is also read from other threads.
struct SyncAppStatus::State {
  SyncAppStatusDetail table = DEFAULT_SYNC_APP_STATUS_DETAIL;
  // The busy adapter ids of IN_PROGRESS and of SCANNING, in the order they became busy.
  std::map<std::string_view, std::vector<std::string>> busy_lists{{SyncAppStatusValue::IN_PROGRESS, {}},
                                                                  {SyncAppStatusValue::SCANNING, {}}};
  // Points at a member of SyncAppStatusValue (static storage).
  std::atomic<const std::string_view*> current{nullptr};

  // `table` and `current` are initialised before this body runs, so `current` is non-null for
  // every later reader.
  State() { current.store(member(table.first_set_status())); }

  // Maps a status text to the static member with the same text, so that `current` can be one
  // atomic pointer that never dangles. The text must equal a member, as the end iterator is not
  // checked for.
  static const std::string_view* member(std::string_view status) {
    const auto& members = enum_values<SyncAppStatusValue>();
    const auto found = std::find(members.begin(), members.end(), status);
    return &*found;  // first_set_status answers members only
  }

  // With `recompute` false only the table changes; `current` stays as it is and nothing is posted
  // by this call.
  void set_status_flag(std::string_view status, bool value, bool recompute = true) {
    QLOG(kBelowDebug, "Update status flag: status: {}, value: {}", status, value);
    if (table.flag(status) == value) {
      QLOG(kBelowDebug, "no change in priority status table");
      return;
    }
    table.set_flag(status, value);
    QLOG(kBelowDebug, "priority status table: {}", table_text(table));
    if (recompute) recompute_status();
  }

  // Repeated reports do no harm: an adapter that reports busy twice is listed once, and an idle
  // report from an unlisted one is ignored. `status` must be a key of `busy_lists`, otherwise `at`
  // throws.
  void set_busy(std::string_view status, const std::string& adapter_id, bool busy) {
    std::vector<std::string>& busy_list = busy_lists.at(status);
    const auto found = std::find(busy_list.begin(), busy_list.end(), adapter_id);
    if (busy && found == busy_list.end()) busy_list.push_back(adapter_id);
    if (!busy && found != busy_list.end()) busy_list.erase(found);
    // With adapters A and B busy, A going idle leaves B in the list and the flag set, so no
    // recompute follows; B going idle then empties the list and clears the flag.
    set_status_flag(status, !busy_list.empty());
  }

  void recompute_status() {
    const std::string_view computed = table.first_set_status();
    // A changed flag need not change the result: one that ranks behind another set flag leaves the
    // first set status the same, and subscribers are not told.
    if (computed == *current.load()) return;
    QLOG_OPT(log::Level::INFO, {.subsection_delimiter = true}, "Sync app status is now {}", computed);
    // Stored before the post, so a subscriber that calls `current_status` while handling the
    // notification reads the new value.
    current.store(member(computed));
    // A nested post: this runs inside a delivery, and no lock of ours is held.
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(table, computed));
  }
};

SyncAppStatus::SyncAppStatus() : state_(std::make_shared<State>()) {
  auto& center = NotificationCenter::get_shared_instance();
  // The callbacks capture this shared pointer rather than `this`, so the state lives as long as
  // any callback that uses it.
  const std::shared_ptr<State> state = state_;
  subscriptions_.push_back(center.subscribe<SessionRenewalFailureNotification>(
      kSubscriber, [state](const SessionRenewalFailureNotification&) {
        state->set_status_flag(SyncAppStatusValue::LOGGED_OUT, true);
      }));
  subscriptions_.push_back(center.subscribe<UserLoggedInNotification>(
      kSubscriber, [state](const UserLoggedInNotification&) {
        state->set_status_flag(SyncAppStatusValue::LOGGED_OUT, false);
      }));
  subscriptions_.push_back(center.subscribe<CommunicationStatusChangedNotification>(
      kSubscriber, [state](const CommunicationStatusChangedNotification& n) {
        // Every communication status other than ONLINE counts as offline.
        state->set_status_flag(SyncAppStatusValue::OFFLINE, n.status() != CommunicationStatus::ONLINE);
      }));
  subscriptions_.push_back(center.subscribe<SyncEventQueueStateChangedNotification>(
      kSubscriber, [state](const SyncEventQueueStateChangedNotification& n) {
        state->set_busy(SyncAppStatusValue::IN_PROGRESS, n.fs_adapter_id(), !n.is_empty());
      }));
  subscriptions_.push_back(center.subscribe<MonitorStatusChangedNotification>(
      kSubscriber, [state](const MonitorStatusChangedNotification& n) {
        state->set_busy(SyncAppStatusValue::SCANNING, n.fs_adapter_id(), n.status() == MonitorStatus::BUSY);
      }));
  subscriptions_.push_back(center.subscribe<SyncFrameworkStatusNotification>(
      kSubscriber, [state](const SyncFrameworkStatusNotification& n) {
        state->set_status_flag(SyncAppStatusValue::PAUSED, n.framework_status() == SyncFrameworkStatusValue::PAUSED,
                               false);
        state->set_status_flag(SyncAppStatusValue::COMPLETE, n.framework_status() == SyncFrameworkStatusValue::RUNNING);
      }));
}

SyncAppStatus::~SyncAppStatus() {
  auto& center = NotificationCenter::get_shared_instance();
  for (const Subscription& subscription : subscriptions_) {
    // The try block sits inside the loop so that one failed unsubscribe does not skip the rest,
    // and because an exception leaving a destructor would end the process.
    try {
      center.unsubscribe(kSubscriber, subscription);
    } catch (...) {
      // The center was reset under us (tests); nothing is subscribed any more.
    }
  }
}

// Takes no lock, so it can be called during a delivery or from another thread.
std::string_view SyncAppStatus::current_status() const { return *state_->current.load(); }

}  // namespace quarn
