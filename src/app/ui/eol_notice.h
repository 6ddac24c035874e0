// The end-of-life notice: its levels, the calendar rules that give the level of the status-pane
// banner and of the dialog for a local date, the administrator policy that may lower a level to
// none, and the dialog's fixed texts.
//
// The rules are pure functions; the forms without a date read today's local date. Any thread may
// call them (the UI manager's "EOLTimerThread" does, once a minute).
#pragma once

#include <chrono>
#include <string_view>

#include "desktop_utils/enum.h"
#include "platform/file_manager/eol_notification_admin_setting.h"

namespace quarn::ui {

QUARN_ENUM(EOLNotificationType, int, (NONE, 0), (UPCOMING, 1), (ACTION_REQUIRED, 2), (URGENT_ACTION_REQUIRED, 3));

// Today's date on the local clock.
std::chrono::year_month_day local_today();

// The banner level: NONE before April 2026, UPCOMING from April to November 2026,
// URGENT_ACTION_REQUIRED from December 2026 on. The banner never shows ACTION_REQUIRED.
int get_status_pane_notification_type(std::chrono::year_month_day today);
int get_status_pane_notification_type();

// The dialog level: NONE on every day but Monday; on Mondays of 2026, UPCOMING on the first Monday
// of April to June, ACTION_REQUIRED on the first Monday of July to October and on every Monday of
// November, URGENT_ACTION_REQUIRED on every Monday of December, NONE on the others; every Monday
// after 2026 URGENT_ACTION_REQUIRED, every Monday before it NONE.
int get_notification_dialog_notification_type(std::chrono::year_month_day today);
int get_notification_dialog_notification_type();

// The banner level under the administrator's policy (an EOLNotificationAdminSetting): NONE and
// URGENT_ACTION_REQUIRED stay; any other level stays only where the policy allows the banner
// (SHOW_STATUS_PANE_ONLY, SHOW_BOTH_NOTIFICATION_TYPES) and becomes NONE otherwise.
int get_status_pane_notification_type_after_admin_policy(int calendar_status_pane_notification_type, int admin_setting);
// The same for the dialog, which SHOW_POPUP_ONLY and SHOW_BOTH_NOTIFICATION_TYPES allow.
int get_notification_dialog_notification_type_after_admin_policy(int calendar_notification_dialog_notification_type,
                                                                 int admin_setting);

// The dialog's texts for one level; shown as they stand (not translated).
struct EolDialogTexts {
  std::string_view title;
  std::string_view link_line;
  std::string_view body_introduction;
  std::string_view body;
  std::string_view action_button;
  std::string_view close_button;
};

// The texts of UPCOMING, ACTION_REQUIRED or URGENT_ACTION_REQUIRED; ValueError for any other level.
const EolDialogTexts& eol_dialog_texts(int notification_type);

}  // namespace quarn::ui
