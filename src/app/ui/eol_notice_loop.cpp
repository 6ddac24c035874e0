/*
 * Repeats a tick on its own thread that reads the policy and the clock once, then updates the
 * banner and the dialog from those same readings. The banner is pushed on change only; the dialog
 * passes a chain of tests on policy, schedule, minute and last-seen date before it is shown. The
 * last applied levels and the cached date carry over between ticks under `mutex_`, which the
 * private methods expect tick to hold.
 */
#include "app/ui/eol_notice_loop.h"

#include <fmt/format.h>

#include <ctime>

#include "app/ui/eol_notice.h"
#include "desktop_utils/event.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"

namespace quarn::ui {

namespace {

using Type = EOLNotificationType;

LocalClockReading system_local_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                      std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                      std::chrono::day(static_cast<unsigned>(local.tm_mday))},
          local.tm_min};
}

// Zero-padded, as in 2026-04-06, and readable by parse_date after a restart.
std::string date_text(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// "%Y-%m-%d", or none for a text of another form.
std::optional<std::chrono::year_month_day> parse_date(const std::string& text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  char tail = 0;
  // The trailing %c detects extra text: "2026-04-06" converts three fields and is accepted, while
  // "2026-04-06x" converts four and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // sscanf accepts impossible dates such as 2026-02-31; ok() rejects them.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

EolNoticeLoop::EolNoticeLoop(EolDialogWindowController& dialog, BannerSink banner, Seams seams)
    : dialog_(dialog), banner_(std::move(banner)), seams_(std::move(seams)), stop_event_(std::make_shared<Event>()) {
  // Each unset seam gets its default separately, so a test can replace the clock alone and keep
  // the rest.
  if (!seams_.now) seams_.now = system_local_clock;
  if (!seams_.admin_setting) seams_.admin_setting = [] { return FileManager::get_eol_admin_setting_from_system(); };
  if (!seams_.read_last_seen_date) {
    seams_.read_last_seen_date = [] {
      return get_preference(PreferenceKey::SYNC_EOL_NOTIFICATION_LAST_SEEN_DATE).text().value_or("");
    };
  }
  if (!seams_.write_last_seen_date) {
    seams_.write_last_seen_date = [](const std::string& text) {
      set_preference(PreferenceKey::SYNC_EOL_NOTIFICATION_LAST_SEEN_DATE, text);
    };
  }
}

EolNoticeLoop::~EolNoticeLoop() {
  // The stop must come before the join: it wakes a loop that is waiting out its period, which
  // could otherwise outlast the two seconds.
  stop();
  if (thread_) thread_->join(Seconds(2));
}

void EolNoticeLoop::start() {
  // `thread_` stays set after stop, and the stop event is not cleared, so a stopped loop cannot be
  // started again.
  if (thread_) return;
  thread_ = std::make_shared<SyncThread>(
      [this, stop_event = stop_event_] {
        while (!stop_event->is_set()) {
          tick();
          stop_event->wait(seams_.period);
        }
      },
      "EOLTimerThread", true);
  thread_->start();
}

void EolNoticeLoop::stop() { stop_event_->set(); }

void EolNoticeLoop::tick() {
  std::lock_guard lock(mutex_);
  const int admin_setting = seams_.admin_setting();
  const LocalClockReading now = seams_.now();
  refresh_banner(admin_setting, now);
  refresh_dialog(admin_setting, now);
}

void EolNoticeLoop::refresh_banner(int admin_setting, const LocalClockReading& now) {
  const int filtered =
      get_status_pane_notification_type_after_admin_policy(get_status_pane_notification_type(now.date), admin_setting);
  // The stored level starts at 0, which is NONE, so nothing is pushed until a level other than
  // NONE applies. It is updated after the push, so if banner_ throws, a later tick tries again.
  if (filtered == last_banner_type_) return;
  banner_(filtered);
  last_banner_type_ = filtered;
}

void EolNoticeLoop::hide_for_policy(int admin_setting) {
  record_app_metric(AppMetric{.metric_type = "SYNC_EOL_NOTIFICATION_BLOCKED_BY_ADMIN",
                              .module = "sync_eol_notification",
                              .extra_tags = {{"admin_setting", std::to_string(admin_setting)}}});
  QLOG_INFO("Sync EOL notification dialog was hidden because admin policy does not allow it (policy: {}).",
            admin_setting);
  dialog_.hide_window();
}

// Reads the stored date once and then trusts the cache, so a later change to the preference by
// other code goes unnoticed. A missing or malformed date leaves the optional empty, which equals
// no date and counts as not shown.
bool EolNoticeLoop::shown_today(const LocalClockReading& now) {
  if (!cache_loaded_) {
    const std::string text = seams_.read_last_seen_date();
    last_seen_ = text.empty() ? std::nullopt : parse_date(text);
    cache_loaded_ = true;
  }
  return last_seen_ == now.date;
}

void EolNoticeLoop::refresh_dialog(int admin_setting, const LocalClockReading& now) {
  const int scheduled = get_notification_dialog_notification_type(now.date);
  const auto allowed = [admin_setting](int type) {
    return get_notification_dialog_notification_type_after_admin_policy(type, admin_setting);
  };
  if (dialog_.is_visible()) {
    // The first test covers a dialog left open past its day: shown on a Monday as ACTION_REQUIRED,
    // it is still checked on Tuesday, when `scheduled` is NONE. The second covers the level due
    // today. An urgent level passes the policy and so never causes hiding.
    if ((last_dialog_type_ != Type::NONE && allowed(last_dialog_type_) == Type::NONE) ||
        (scheduled != Type::NONE && allowed(scheduled) == Type::NONE)) {
      hide_for_policy(admin_setting);
      return;
    }
  }
  if (scheduled == Type::NONE) return;
  // Two minutes are accepted because ticks drift: with ticks at 10:59:59 and 11:01:00, minute 0 is
  // missed and minute 1 still counts. The date check below prevents a second showing.
  if (now.minute != 0 && now.minute != 1) return;
  if (shown_today(now)) return;
  // The date is not written here, so if the policy is relaxed later the same day, the dialog can
  // still appear in a following hour.
  if (allowed(scheduled) == Type::NONE) {
    record_app_metric(AppMetric{.metric_type = "SYNC_EOL_NOTIFICATION_BLOCKED_BY_ADMIN",
                                .module = "sync_eol_notification",
                                .extra_tags = {{"admin_setting", std::to_string(admin_setting)}}});
    QLOG_INFO("Sync EOL notification dialog will not be shown in this window because admin policy does not allow it "
              "(policy: {}).",
              admin_setting);
    return;
  }
  // Stored before the dialog is touched, so a failure while showing it does not lead to another
  // attempt that day.
  seams_.write_last_seen_date(date_text(now.date));
  last_seen_ = now.date;
  // Texts are replaced only when the level changes. The first showing takes this branch, since the
  // stored level starts as NONE and `scheduled` is not NONE here. The update goes before
  // show_window so that the dialog does not appear with old texts.
  if (scheduled != last_dialog_type_) {
    dialog_.update_contents_for_notification_type(scheduled);
    dialog_.show_window();
    last_dialog_type_ = scheduled;
  } else {
    dialog_.show_window();
  }
}

}  // namespace quarn::ui
