// The end-of-life notice loop ("EOLTimerThread"): once a minute, the first tick at once, it pushes
// the Status tab's banner when its level under the administrator's policy changed, and shows the
// end-of-life dialog on a scheduled day in the first two minutes of an hour, once a day (the date
// kept in the preference SYNC_EOL_NOTIFICATION_LAST_SEEN_DATE). A visible dialog that the policy
// no longer allows is hidden at the next tick, whatever the minute, with the metric
// "SYNC_EOL_NOTIFICATION_BLOCKED_BY_ADMIN" (module "sync_eol_notification", tag admin_setting).
//
//   EolNoticeLoop loop(dialog, [&](int type) { main_view.set_sync_eol_message_in_status_pane(type); });
//   loop.start();        // SyncApp, right after syncing started
//   loop.tick();         // what one turn does (tests, with a fake clock)
//
// Time is the local clock (`Seams::now`); the wait between ticks is `Seams::period` on the loop's
// stop event, so `stop` ends it at once (the program never stops it; it is a daemon thread).
//
// Threads: ticks run on the loop's thread (or the test's); `mutex_` (a leaf) guards the last applied
// levels and the date cache, and is held through a tick (ticks never overlap). The dialog and the
// banner carry their work to the UI thread themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ui/pane_controllers.h"
#include "desktop_utils/seconds.h"

namespace quarn {
class Event;
class SyncThread;
}  // namespace quarn

namespace quarn::ui {

struct LocalClockReading {
  std::chrono::year_month_day date;
  int minute = 0;  // of the hour, 0 to 59
};

struct EolNoticeLoopSeams {
  // The local date and minute; none: the system's local clock.
  std::function<LocalClockReading()> now;
  // The administrator's EOLNotificationAdminSetting; none: FileManager::get_eol_admin_setting_from_system.
  std::function<int()> admin_setting;
  // The stored last-seen date text and its store; none: the preference.
  std::function<std::string()> read_last_seen_date;
  std::function<void(const std::string&)> write_last_seen_date;
  Seconds period = Seconds(60);
};


class EolNoticeLoop {
 public:
  using Seams = EolNoticeLoopSeams;
  using BannerSink = std::function<void(int notification_type)>;

  EolNoticeLoop(EolDialogWindowController& dialog, BannerSink banner, Seams seams = {});
  // Stops the loop (bounded join).
  ~EolNoticeLoop();
  EolNoticeLoop(const EolNoticeLoop&) = delete;
  EolNoticeLoop& operator=(const EolNoticeLoop&) = delete;

  // Starts "EOLTimerThread" once; later calls do nothing.
  void start();
  void stop();
  // One turn of the loop.
  void tick();

 private:
  void refresh_banner(int admin_setting, const LocalClockReading& now);
  void refresh_dialog(int admin_setting, const LocalClockReading& now);
  bool shown_today(const LocalClockReading& now);
  void hide_for_policy(int admin_setting);

  EolDialogWindowController& dialog_;
  BannerSink banner_;
  Seams seams_;
  std::mutex mutex_;  // guards the members below; held through a tick
  int last_dialog_type_ = 0;
  int last_banner_type_ = 0;
  bool cache_loaded_ = false;
  std::optional<std::chrono::year_month_day> last_seen_;
  std::shared_ptr<Event> stop_event_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn::ui
