/*
 * Pins down how notifications behave as values: when two are equal, how they hash, and how they
 * print. The second half covers the status notification, which pairs one current status with a
 * table of flags, and checks which pairs its constructor accepts. The table ranks the statuses,
 * and the first flag set gives the status to show, with SETUP standing in when none is set. The
 * tests share no state and post nothing; each builds its own objects.
 */
#include "app/sync_app_notification.h"

#include "util/sync_app_status_notification.h"
#include "desktop_utils/quarn_assert.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace quarn {
namespace {

TEST(SyncAppNotificationTest, EqualityAndHashFollowClassAndFields) {
  EXPECT_EQ(ProblemFilesRetryAllNotification(), ProblemFilesRetryAllNotification());
  EXPECT_EQ(RequestSyncShutdownNotification(true), RequestSyncShutdownNotification(true));
  EXPECT_NE(RequestSyncShutdownNotification(true), RequestSyncShutdownNotification(false));
  EXPECT_NE(RequestSyncShutdownNotification(), ProblemFilesRetryAllNotification());
  EXPECT_EQ(OSEndOfLifeNotification("macOS 10.10", "Oct. 31, 2017"), OSEndOfLifeNotification("macOS 10.10", "Oct. 31, 2017"));
  EXPECT_NE(OSEndOfLifeNotification("macOS 10.10", "Oct. 31, 2017"), OSEndOfLifeNotification("macOS 10.9", "Oct. 31, 2017"));
  EXPECT_NE(OSEndOfLifeNotification("macOS 10.10", "Oct. 31, 2017"), OSEndOfLifeNotification("macOS 10.10", "Nov. 1, 2017"));

  // Equal objects must hash alike, but unequal hashes are more than std::hash promises. The two
  // EXPECT_NE checks pin that both the field value and the class make a difference for these
  // particular objects.
  std::hash<RequestSyncShutdownNotification> hash;
  EXPECT_EQ(hash(RequestSyncShutdownNotification(true)), hash(RequestSyncShutdownNotification(true)));
  EXPECT_NE(hash(RequestSyncShutdownNotification(true)), hash(RequestSyncShutdownNotification(false)));
  EXPECT_NE(ProblemFilesRetryAllNotification().hash(), RequestSyncShutdownNotification().hash());
}

// Equality asks whether the right side is an instance of the left side's class, so swapping the
// operands can change the answer.
TEST(SyncAppNotificationTest, EveryObjectIsEqualToABareNotification) {
  struct Bare : Notification {};
  Bare bare;
  EXPECT_TRUE(bare == RequestSyncShutdownNotification());  // an instance of Notification
  EXPECT_FALSE(RequestSyncShutdownNotification() == bare);  // not an instance of its class
  EXPECT_EQ(bare.to_string(), "Notification");
}

TEST(SyncAppNotificationTest, TextForms) {
  EXPECT_EQ(fmt::format("{}", ProblemFilesRetryAllNotification()),
            "ProblemFilesRetryAllNotification(Problem Files Retry All)");
  EXPECT_EQ(fmt::format("{}", RequestSyncShutdownNotification(true)),
            "RequestSyncShutdownNotification(due_to_auto_update: true)");
  EXPECT_EQ(OSEndOfLifeNotification("Windows 7", "Oct. 31, 2017").to_string(),
            "OSEndOfLifeNotification(OS Windows 7 will be EOLed at Oct. 31, 2017)");
  EXPECT_EQ(RequestSyncShutdownNotification().name(), "RequestSyncShutdownNotification");
}

TEST(SyncAppStatusNotificationTest, TheCurrentStatusMustHaveItsFlagUnlessItIsSetup) {
  SyncAppStatusNotification by_default;
  EXPECT_EQ(by_default.current_status(), SyncAppStatusValue::LOGGED_OUT);
  EXPECT_TRUE(by_default.status_has(SyncAppStatusValue::LOGGED_OUT));
  EXPECT_FALSE(by_default.status_has(SyncAppStatusValue::SETUP));

  // In the default table only LOGGED_OUT is set, so PAUSED is refused as the current status. An
  // unknown name is refused too.
  EXPECT_THROW(SyncAppStatusNotification(DEFAULT_SYNC_APP_STATUS_DETAIL, SyncAppStatusValue::PAUSED), AssertionError);
  EXPECT_THROW(SyncAppStatusNotification(DEFAULT_SYNC_APP_STATUS_DETAIL, "SLEEPING"), AssertionError);

  // SETUP has no flag to check, so it is accepted even while LOGGED_OUT is still set in the table.
  SyncAppStatusNotification setup(DEFAULT_SYNC_APP_STATUS_DETAIL, SyncAppStatusValue::SETUP);
  EXPECT_TRUE(setup.status_has(SyncAppStatusValue::SETUP));
  EXPECT_TRUE(setup.status_has(SyncAppStatusValue::LOGGED_OUT));
  EXPECT_THROW(setup.status_has("SLEEPING"), AssertionError);
}

TEST(SyncAppStatusNotificationTest, DetailKeepsPriorityOrder) {
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  std::vector<std::string_view> order;
  for (const auto& [status, flag] : detail) order.push_back(status);
  EXPECT_EQ(order, (std::vector<std::string_view>{"LOGGED_OUT", "ERROR", "PAUSED", "OFFLINE", "IN_PROGRESS",
                                                   "SCANNING", "COMPLETE"}));
  EXPECT_EQ(detail.first_set_status(), SyncAppStatusValue::LOGGED_OUT);
  // Clearing LOGGED_OUT leaves no flag set, and SETUP is the answer for an empty table.
  detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
  EXPECT_EQ(detail.first_set_status(), SyncAppStatusValue::SETUP);
  // The lower-ranked flag is set first, which shows that the table's order decides and not the
  // order of the calls.
  detail.set_flag(SyncAppStatusValue::COMPLETE, true);
  detail.set_flag(SyncAppStatusValue::OFFLINE, true);
  EXPECT_EQ(detail.first_set_status(), SyncAppStatusValue::OFFLINE);
  // SETUP is the absence of flags, so it can't be set, and asking for its flag gives nullopt
  // instead of false.
  EXPECT_THROW(detail.set_flag(SyncAppStatusValue::SETUP, true), AssertionError);
  EXPECT_EQ(detail.flag(SyncAppStatusValue::SETUP), std::nullopt);

  SyncAppStatusNotification offline(detail, SyncAppStatusValue::OFFLINE);
  EXPECT_TRUE(offline.status_has(SyncAppStatusValue::COMPLETE));
  EXPECT_FALSE(offline.status_has(SyncAppStatusValue::PAUSED));
  // The flags print in priority order: the fourth is OFFLINE and the seventh is COMPLETE.
  EXPECT_EQ(offline.to_string(),
            "SyncAppStatusNotification(Current Status OFFLINE, Status Detail "
            "[false, false, false, true, false, false, true])");
}

TEST(SyncAppStatusNotificationTest, EqualCurrentStatusesAreEqualWithEqualHashes) {
  // Differs from the default table by SCANNING only, which equality and hash must both ignore.
  SyncAppStatusDetail more = DEFAULT_SYNC_APP_STATUS_DETAIL;
  more.set_flag(SyncAppStatusValue::SCANNING, true);
  SyncAppStatusNotification a;
  SyncAppStatusNotification b(more, SyncAppStatusValue::LOGGED_OUT);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());  // usable as a key, as equality promises
  EXPECT_NE(a, SyncAppStatusNotification(more, SyncAppStatusValue::SETUP));
  std::unordered_set<SyncAppStatusNotification> seen;
  EXPECT_TRUE(seen.insert(a).second);
  EXPECT_FALSE(seen.insert(b).second);
}

}  // namespace
}  // namespace quarn
