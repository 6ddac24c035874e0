/*
 * Checks a manager that holds an authentication status for each adapter and announces it through
 * notifications. A reported refusal sets a side to AUTH_FAILED, and a changed value under its
 * credentials key in the sync config sets it back to AUTH_READY. One test compares the exact
 * sequence of notifications, the other races both kinds of report and compares only the final
 * state.
 */
#include "sync/core/authentication_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_config.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using Recorder = test_support::NotificationRecorder<AuthenticationStatusChangedNotification>;
constexpr const char* kLocal = "local_2";
constexpr const char* kQuarn = "quarn_3";

class AuthenticationManagerTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the names are in place for the first report
  // but not yet while the manager is constructed.
  AuthenticationManagerTest() { set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}}); }

  std::shared_ptr<StatusNotificationDispatcher> dispatcher_ = std::make_shared<StatusNotificationDispatcher>();
  LocalFSSyncConfig local_config_;
  QuarnFSSyncConfig quarn_config_{{{"quarn_auth_token", "placeholder"}}};
  Recorder recorder_;
  // The manager is given pointers to the configs, so they are declared before it and destroyed
  // after it. The second map names a credentials key for the Quarn side only.
  AuthenticationManager manager_{{{kLocal, &local_config_}, {kQuarn, &quarn_config_}},
                                 {{kQuarn, std::string(QuarnFSSyncConfig::kAuthenticationConfigKey)}},
                                 dispatcher_};
};

TEST_F(AuthenticationManagerTest, EachRefusalIsAnnouncedAndNewCredentialsMakeTheSideReady) {
  test_support::LogCapture log;
  EXPECT_EQ(manager_.authentication_status(kQuarn), AuthenticationStatus::AUTH_READY);
  manager_.notify_authentication_failed(kQuarn, "secret-token-1234");
  // A repeated refusal is not dropped, unlike a config value that is set again unchanged.
  manager_.notify_authentication_failed(kQuarn, "secret-token-1234");
  EXPECT_EQ(manager_.authentication_status(kQuarn), AuthenticationStatus::AUTH_FAILED);
  EXPECT_EQ(manager_.authentication_status(kLocal), AuthenticationStatus::AUTH_READY);

  quarn_config_.set("quarn_auth_token", "renewed");
  quarn_config_.set("quarn_auth_token", "renewed");  // unchanged: no publication, no status
  local_config_.set("execution.max_concurrent_content_sync_events", 4);  // not a credentials key

  const auto received = recorder_.received();
  // Two refusals and one renewal; the repeated token and the local setting add nothing.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], AuthenticationStatusChangedNotification(kQuarn, "AUTH_FAILED", "secret-token-1234"));
  EXPECT_EQ(received[1], received[0]);
  EXPECT_EQ(received[2], AuthenticationStatusChangedNotification(kQuarn, "AUTH_READY", ""));
  EXPECT_EQ(manager_.authentication_status(kQuarn), AuthenticationStatus::AUTH_READY);

  // Neither the notification's text nor the log shows the token.
  EXPECT_EQ(received[0].to_string(),
            "AuthenticationStatusChangedNotification(fs_adapter_id: quarn_3, status: AUTH_FAILED, access_token: "
            "present)");
  EXPECT_TRUE(log.contains("QUARN authentication status is AUTH_FAILED.  Waiting for re-authentication."));
  EXPECT_TRUE(log.contains("QUARN authentication status is AUTH_READY."));
  // Searches for the beginning of the token, so a shortened token in a message would be found too.
  for (const auto& message : log.messages()) EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;
}

TEST_F(AuthenticationManagerTest, TheLastAnnouncedStatusIsTheStoredOneHoweverReportsInterleave) {
  // Refusals and renewals race on many threads; the notifications are posted after the manager's
  // lock is released, yet in the order the statuses were set.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Even threads start with a refusal and odd ones with a renewal, so both kinds meet from
          // the first step.
          if ((i + t) % 2 == 0) {
            manager_.notify_authentication_failed(kQuarn, "token");
          } else {
            // Round, thread and step make each value new; a repeated one would publish nothing and
            // weaken the race.
            quarn_config_.set("quarn_auth_token", "token-" + std::to_string(round) + "-" + std::to_string(t) + "-" +
                                                      std::to_string(i));
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Joining the threads is not enough, since notifications may still be on their way when the
    // last report returns.
    ASSERT_TRUE(quarn::testing::wait_until([&] { return dispatcher_->is_idle(); }));
    const auto received = recorder_.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().status(), manager_.authentication_status(kQuarn)) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn
