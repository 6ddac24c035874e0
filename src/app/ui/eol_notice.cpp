/*
 * Turns a date into a notice level in two steps: a calendar rule picks the level, then a policy
 * filter may replace it with NONE. The banner and the dialog have separate calendar rules but
 * share policy_keeps, and the dialog's level also selects its texts. Nothing here keeps state
 * between calls, so a caller may repeat a query freely and must remember for itself what it has
 * already shown.
 */
#include "app/ui/eol_notice.h"

#include <fmt/format.h>

#include <ctime>

#include "desktop_utils/errors.h"

namespace quarn::ui {

using namespace std::chrono;

namespace {

constexpr year kEndOfLifeYear{2026};

// Only UPCOMING and ACTION_REQUIRED depend on the flag. URGENT_ACTION_REQUIRED passes whatever the
// administrator chose, so a policy cannot silence the final notice.
bool policy_keeps(int notification_type, bool policy_allows_this_form) {
  if (notification_type == EOLNotificationType::NONE) return true;
  if (notification_type == EOLNotificationType::URGENT_ACTION_REQUIRED) return true;
  return policy_allows_this_form;
}

constexpr std::string_view kBodyIntroduction = "Next steps:";
constexpr std::string_view kBody =
    "Switch to Quarn Drive for faster performance, less local storage usage, and better security. Setup will "
    "automatically replace Quarn Sync and clean up remaining content.";
constexpr std::string_view kActionButton = "Switch to Quarn Drive";
constexpr std::string_view kCloseButton = "Close";
// Shared by the UPCOMING and ACTION_REQUIRED texts; the urgent text has its own line, since by
// then support has ended.
constexpr std::string_view kSupportEndsLine = "Support for Quarn Sync will end in December 2026.";

const EolDialogTexts kUpcomingTexts{"Upcoming End of Life for Quarn Sync", kSupportEndsLine, kBodyIntroduction, kBody,
                                    kActionButton, kCloseButton};
const EolDialogTexts kActionRequiredTexts{"Action Required: End of Life for Quarn Sync", kSupportEndsLine,
                                          kBodyIntroduction, kBody, kActionButton, kCloseButton};
const EolDialogTexts kUrgentActionRequiredTexts{"Urgent Action Required: End of Life for Quarn Sync",
                                                "Quarn Sync is now End of Life and is unsupported.", kBodyIntroduction,
                                                kBody, kActionButton, kCloseButton};

}  // namespace

year_month_day local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 3 become April 2026.
  return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

int get_status_pane_notification_type(year_month_day today) {
  // Each bound is the first day of the next level: 2026-11-30 is still UPCOMING and 2026-12-01 is
  // URGENT_ACTION_REQUIRED.
  if (today < kEndOfLifeYear / April / 1) return EOLNotificationType::NONE;
  if (today < kEndOfLifeYear / December / 1) return EOLNotificationType::UPCOMING;
  return EOLNotificationType::URGENT_ACTION_REQUIRED;
}

int get_status_pane_notification_type() { return get_status_pane_notification_type(local_today()); }

// The tests narrow in order: weekday, then year, then month. The month tests rely on the year
// being 2026 by then. For example, Monday 2026-04-06 gives UPCOMING, 2026-04-13 gives NONE because
// it is the second Monday, and 2026-07-06 gives ACTION_REQUIRED.
int get_notification_dialog_notification_type(year_month_day today) {
  if (weekday{sys_days{today}} != Monday) return EOLNotificationType::NONE;
  if (today.year() > kEndOfLifeYear) return EOLNotificationType::URGENT_ACTION_REQUIRED;
  if (today.year() < kEndOfLifeYear) return EOLNotificationType::NONE;
  unsigned month_number = static_cast<unsigned>(today.month());
  // Days 1 to 7 hold each weekday exactly once, so a Monday among them is the month's first. This
  // holds only because other weekdays have already returned.
  bool first_monday_of_month = static_cast<unsigned>(today.day()) <= 7;
  if (month_number >= 4 && month_number <= 10 && first_monday_of_month) {
    return month_number <= 6 ? EOLNotificationType::UPCOMING : EOLNotificationType::ACTION_REQUIRED;
  }
  if (today.month() == November) return EOLNotificationType::ACTION_REQUIRED;
  if (today.month() == December) return EOLNotificationType::URGENT_ACTION_REQUIRED;
  return EOLNotificationType::NONE;
}

int get_notification_dialog_notification_type() { return get_notification_dialog_notification_type(local_today()); }

// A setting other than the two named here, including a value unknown to this code, counts as not
// allowing the banner.
int get_status_pane_notification_type_after_admin_policy(int calendar_status_pane_notification_type, int admin_setting) {
  bool allowed = admin_setting == EOLNotificationAdminSetting::SHOW_STATUS_PANE_ONLY ||
                 admin_setting == EOLNotificationAdminSetting::SHOW_BOTH_NOTIFICATION_TYPES;
  return policy_keeps(calendar_status_pane_notification_type, allowed) ? calendar_status_pane_notification_type
                                                                       : EOLNotificationType::NONE;
}

int get_notification_dialog_notification_type_after_admin_policy(int calendar_notification_dialog_notification_type,
                                                                 int admin_setting) {
  bool allowed = admin_setting == EOLNotificationAdminSetting::SHOW_POPUP_ONLY ||
                 admin_setting == EOLNotificationAdminSetting::SHOW_BOTH_NOTIFICATION_TYPES;
  return policy_keeps(calendar_notification_dialog_notification_type, allowed)
             ? calendar_notification_dialog_notification_type
             : EOLNotificationType::NONE;
}

// The result refers to a constant that lives as long as the program, so callers may keep the
// reference or hand it to another thread.
const EolDialogTexts& eol_dialog_texts(int notification_type) {
  switch (notification_type) {
    case EOLNotificationType::UPCOMING:
      return kUpcomingTexts;
    case EOLNotificationType::ACTION_REQUIRED:
      return kActionRequiredTexts;
    case EOLNotificationType::URGENT_ACTION_REQUIRED:
      return kUrgentActionRequiredTexts;
    default:
      throw ValueError(fmt::format("No end-of-life dialog texts for notification type {}", notification_type));
  }
}

}  // namespace quarn::ui
