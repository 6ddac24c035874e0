/*
 * Measures connected time against a clock the test moves by hand. Statuses posted to the
 * notification center reach the shared ConnectionUptime, whose total is read back after each step.
 */
#include "sync/framework/connection_uptime.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/sync_app_status_notification.h"

namespace quarn {
namespace {

using V = SyncAppStatusValue;

// The status the user sees, with the flag of `status` set (SETUP: none set).
SyncAppStatusNotification status_notification(std::string_view status) {
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  // Cleared first so that the default detail cannot bring this flag into another status.
  detail.set_flag(V::LOGGED_OUT, false);
  if (status != V::SETUP) detail.set_flag(status, true);
  return SyncAppStatusNotification(detail, status);
}

class ConnectionUptimeTest : public ::testing::Test {
 protected:
  ConnectionUptimeTest() {
    ConnectionUptime::init_shared_instance([this] { return now_.load(); });
  }
  // The clock callback captures `this`, so the shared instance must go before the fixture does.
  ~ConnectionUptimeTest() override { ConnectionUptime::reset_shared_instance(); }

  // The clock moves after the notification, so the seconds count towards the new status.
  void post(std::string_view status, double seconds_after) {
    NotificationCenter::get_shared_instance().notify(status_notification(status));
    now_ = now_.load() + seconds_after;
  }
  double total() const { return ConnectionUptime::get_shared_instance().total_duration(); }

  std::atomic<double> now_{100.0};
};

TEST_F(ConnectionUptimeTest, OnlyConnectedStretchesCount) {
  EXPECT_EQ(total(), 0.0);
  now_ = 150.0;
  EXPECT_EQ(total(), 0.0);  // nothing counts before the first connected status
  post(V::IN_PROGRESS, 10);
  EXPECT_DOUBLE_EQ(total(), 10.0);
  post(V::PAUSED, 5);
  EXPECT_DOUBLE_EQ(total(), 10.0);
  // Connected from 150 to 160 and again from 165 to 168: 10 + 3 = 13, with the second stretch
  // still open.
  post(V::COMPLETE, 3);
  EXPECT_DOUBLE_EQ(total(), 13.0);
}

// Four steps of 2 give 8; SETUP counts as connected, and a repeated COMPLETE loses nothing.
TEST_F(ConnectionUptimeTest, AChangeBetweenConnectedStatusesKeepsTheStretch) {
  post(V::SETUP, 2);
  post(V::COMPLETE, 2);
  post(V::COMPLETE, 2);
  post(V::SCANNING, 2);
  EXPECT_DOUBLE_EQ(total(), 8.0);
  for (std::string_view status : {V::LOGGED_OUT, V::ERROR, V::PAUSED, V::OFFLINE}) {
    EXPECT_FALSE(ConnectionUptime::is_connected_status(status)) << status;
    post(status, 4);
    EXPECT_DOUBLE_EQ(total(), 8.0) << status;
  }
}

}  // namespace
}  // namespace quarn
