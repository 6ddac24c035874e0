/*
 * Checks the end-of-life notice with tables of inputs and expected results. Dates go into the
 * functions that choose a banner or dialog level, levels then go through the admin-policy filters,
 * and a last test reads the dialog texts. Each calendar call gets its date as an argument, so no
 * result depends on the day the tests run. The tests share no state and can run in any order.
 */
#include "app/ui/eol_notice.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop_utils/errors.h"

namespace quarn::ui {
namespace {

using namespace std::chrono;

struct DateCase {
  year_month_day date;
  int expected;
};

TEST(EolCalendarTest, TheBannerLevelFollowsTheDate) {
  // Rows sit on both sides of each change: 31 March gives NONE and 1 April UPCOMING, 30 November
  // UPCOMING and 1 December URGENT_ACTION_REQUIRED. The weekday plays no part here, unlike in the
  // dialog's table.
  const std::vector<DateCase> cases = {
      {2025y / December / 31, EOLNotificationType::NONE},
      {2026y / March / 31, EOLNotificationType::NONE},
      {2026y / April / 1, EOLNotificationType::UPCOMING},
      {2026y / July / 15, EOLNotificationType::UPCOMING},
      {2026y / November / 30, EOLNotificationType::UPCOMING},
      {2026y / December / 1, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2027y / January / 1, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2027y / August / 17, EOLNotificationType::URGENT_ACTION_REQUIRED},
  };
  for (const DateCase& c : cases) {
    // A failure prints the date as days since 1970-01-01, so 1 April 2026 shows as 20544.
    EXPECT_EQ(get_status_pane_notification_type(c.date), c.expected) << sys_days{c.date}.time_since_epoch().count();
  }
}

TEST(EolCalendarTest, TheDialogLevelFollowsTheMondaysOfTheSchedule) {
  // From April to October only a month's first Monday counts, which falls on day 1 to 7: 6 April
  // qualifies, 13 April does not. From November every Monday does, so 30 November, the fifth,
  // still gives ACTION_REQUIRED. The last row is a Tuesday and so tests the weekday.
  const std::vector<DateCase> cases = {
      {2025y / January / 6, EOLNotificationType::NONE},      // a Monday before 2026
      {2026y / March / 2, EOLNotificationType::NONE},        // first Monday, before April
      {2026y / April / 6, EOLNotificationType::UPCOMING},    // first Monday of April
      {2026y / April / 7, EOLNotificationType::NONE},        // Tuesday
      {2026y / April / 13, EOLNotificationType::NONE},       // second Monday
      {2026y / May / 4, EOLNotificationType::UPCOMING},
      {2026y / June / 1, EOLNotificationType::UPCOMING},
      {2026y / July / 6, EOLNotificationType::ACTION_REQUIRED},
      {2026y / July / 13, EOLNotificationType::NONE},
      {2026y / October / 5, EOLNotificationType::ACTION_REQUIRED},
      {2026y / October / 12, EOLNotificationType::NONE},
      {2026y / November / 2, EOLNotificationType::ACTION_REQUIRED},
      {2026y / November / 30, EOLNotificationType::ACTION_REQUIRED},  // every Monday of November
      {2026y / December / 1, EOLNotificationType::NONE},             // Tuesday
      {2026y / December / 7, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2026y / December / 28, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2027y / January / 4, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2027y / March / 22, EOLNotificationType::URGENT_ACTION_REQUIRED},
      {2027y / March / 23, EOLNotificationType::NONE},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(get_notification_dialog_notification_type(c.date), c.expected)
        << static_cast<int>(c.date.year()) << "-" << static_cast<unsigned>(c.date.month()) << "-"
        << static_cast<unsigned>(c.date.day());
  }
}

// Crosses four policies with four levels and runs each pair through both filters, so a policy
// meant for one form can't silently change the other.
TEST(EolPolicyTest, EachPolicyKeepsTheFormsItAllowsAndNeverHidesTheUrgentLevel) {
  using T = EOLNotificationType;
  using P = EOLNotificationAdminSetting;
  struct Row {
    int policy;
    bool banner_allowed;
    bool dialog_allowed;
  };
  const std::vector<Row> rows = {
      {P::SHOW_BOTH_NOTIFICATION_TYPES, true, true},
      {P::SHOW_STATUS_PANE_ONLY, true, false},
      {P::SHOW_POPUP_ONLY, false, true},
      {P::SHOW_NO_NOTIFICATIONS, false, false},
  };
  for (const Row& row : rows) {
    for (int level : {T::NONE, T::UPCOMING, T::ACTION_REQUIRED, T::URGENT_ACTION_REQUIRED}) {
      // NONE has nothing to hide and the urgent level overrides the policy. Under SHOW_POPUP_ONLY,
      // UPCOMING becomes NONE for the banner and stays UPCOMING for the dialog, while
      // URGENT_ACTION_REQUIRED survives in both.
      bool always_kept = level == T::NONE || level == T::URGENT_ACTION_REQUIRED;
      EXPECT_EQ(get_status_pane_notification_type_after_admin_policy(level, row.policy),
                always_kept || row.banner_allowed ? level : T::NONE)
          << "banner, policy " << row.policy << ", level " << level;
      EXPECT_EQ(get_notification_dialog_notification_type_after_admin_policy(level, row.policy),
                always_kept || row.dialog_allowed ? level : T::NONE)
          << "dialog, policy " << row.policy << ", level " << level;
    }
  }
}

TEST(EolDialogTextsTest, EachLevelHasItsTitleAndLinkLine) {
  EXPECT_EQ(eol_dialog_texts(EOLNotificationType::UPCOMING).title, "Upcoming End of Life for Quarn Sync");
  EXPECT_EQ(eol_dialog_texts(EOLNotificationType::ACTION_REQUIRED).title, "Action Required: End of Life for Quarn Sync");
  EXPECT_EQ(eol_dialog_texts(EOLNotificationType::ACTION_REQUIRED).link_line,
            "Support for Quarn Sync will end in December 2026.");
  // The urgent text speaks of support as already ended, which fits the calendar's switch to this
  // level on 1 December 2026.
  const EolDialogTexts& urgent = eol_dialog_texts(EOLNotificationType::URGENT_ACTION_REQUIRED);
  EXPECT_EQ(urgent.title, "Urgent Action Required: End of Life for Quarn Sync");
  EXPECT_EQ(urgent.link_line, "Quarn Sync is now End of Life and is unsupported.");
  EXPECT_EQ(urgent.body_introduction, "Next steps:");
  EXPECT_EQ(urgent.action_button, "Switch to Quarn Drive");
  EXPECT_EQ(urgent.close_button, "Close");
  // NONE has no dialog, so a caller must rule it out before asking for texts.
  EXPECT_THROW(eol_dialog_texts(EOLNotificationType::NONE), ValueError);
}

}  // namespace
}  // namespace quarn::ui
