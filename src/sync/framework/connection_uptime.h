// For how many seconds this run of the client has been connected to the service, judged from the
// status the user sees: the count runs while the status is SETUP, IN_PROGRESS, SCANNING or COMPLETE
// and stands still while it is LOGGED_OUT, ERROR, PAUSED or OFFLINE (and before the first status).
//
// A singleton created explicitly (`init_shared_instance()`, by the sync framework); it subscribes as
// "ConnectionUptime" to SyncAppStatusNotification and unsubscribes when it is destroyed. The clock
// (monotonic seconds) is injected for tests.
//
// Threads: updates arrive on the thread that posts the status; `total_duration` may be read on any
// thread. `mutex_` guards the three fields (a leaf: held to read the clock and read or change them).
#pragma once

#include <functional>
#include <mutex>

#include "desktop_utils/singleton.h"
#include "util/notification_center.h"

namespace quarn {

class ConnectionUptime final : public Singleton<ConnectionUptime> {
 public:
  using Clock = std::function<double()>;

  // `clock` no value: the program's monotonic counter.
  explicit ConnectionUptime(Clock clock = {});
  ~ConnectionUptime();

  // The accumulated seconds plus, while connected, the seconds of the current stretch.
  double total_duration() const;

  // Whether the status (a SyncAppStatusValue) counts as connected.
  static bool is_connected_status(std::string_view status);

 private:
  void on_status(std::string_view current_status);

  const Clock clock_;
  mutable std::mutex mutex_;
  double accumulated_ = 0;    // guarded by mutex_
  double stretch_start_ = 0;  // guarded by mutex_
  bool connected_ = false;    // guarded by mutex_
  Subscription subscription_;
};

}  // namespace quarn
