// The one status the user sees, computed from notifications of the engine and the application.
//
// `SyncAppStatus` keeps a table of flags in priority order (LOGGED_OUT, ERROR, PAUSED, OFFLINE,
// IN_PROGRESS, SCANNING, COMPLETE; LOGGED_OUT set at first); the current status is the first status
// whose flag is set, SETUP when none is. Each change of the current status is announced with a
// SyncAppStatusNotification carrying the table and the new status. It subscribes, under the label
// "SyncAppStatus", to:
//   SessionRenewalFailureNotification        LOGGED_OUT set
//   UserLoggedInNotification                 LOGGED_OUT cleared
//   CommunicationStatusChangedNotification   OFFLINE set unless ONLINE (whatever side it names)
//   SyncEventQueueStateChangedNotification   the side is busy IN_PROGRESS while its queue has work
//   MonitorStatusChangedNotification         the side is busy SCANNING while its monitor is BUSY
//   SyncFrameworkStatusNotification          PAUSED := framework PAUSED (no recompute), then
//                                            COMPLETE := framework RUNNING (recompute)
// ERROR has its place in the table but nothing sets it.
//
// Ownership: the application object owns one; the subscriptions end with it. The callbacks hold the
// state by shared_ptr, so a delivery under way on another thread when it is destroyed stays safe.
//
// Threads: every change arrives as a notification, and the notification center delivers them one
// at a time under its process-wide lock; the table and the busy lists are changed only there and
// need no lock of their own. The new status is posted from inside that delivery (a nested post),
// with no lock of this class held. `current_status` may be read from any thread (an atomic).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"

namespace quarn {

class SyncAppStatus {
 public:
  // Builds the table (current status LOGGED_OUT) and subscribes.
  SyncAppStatus();
  ~SyncAppStatus();
  SyncAppStatus(const SyncAppStatus&) = delete;
  SyncAppStatus& operator=(const SyncAppStatus&) = delete;

  // The status last computed (a member of SyncAppStatusValue).
  std::string_view current_status() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarn
