// The session renewer against the loopback service over HTTPS: concurrent refusals of one access
// token cost one refresh, retry answers are retried, refusals end the session with their alert, a
// refresh without a new refresh token keeps the stored one, the network going away and coming back,
// stopping, and the timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/authentication_notifications.h"
#include "app/session_renewer.h"
#include "app/sign_in_fixture.h"
#include "support/api_test_support.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/authentication_manager.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;

// Drives SessionRenewer in two ways: by calling the renewal directly, or by starting its thread
// and posting notifications to it. SetUp gives each test a matching pair, the access token in the
// session and the refresh token in the store. The outcome is then read from the notifications
// recorded, the requests the service received, the stored refresh token and the session's access
// token. A started renewer has to be stopped before it is joined, since its loop runs until then.
class SessionRenewerTest : public test_support::SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this check the lines below
    // would use a storage that was never made.
    if (IsSkipped()) return;
    // Alice signed in earlier: the session holds her access token, the store her refresh token.
    auto grant = service->issue_tokens("alice@example.com");
    access_token = grant.access_token;
    refresh_token = grant.refresh_token;
    oauth().set_access_token(access_token);
    storage->store_token("alice@example.com", refresh_token);
    // The request counts in the tests start from here.
    service->clear_requests();
  }
  // With no token stored this gives an empty string, so a lost token fails a comparison instead of
  // throwing.
  std::string stored() const { return storage->retrieve_token("alice@example.com").value_or(""); }
  // The AUTH_READY reports of the renewer (no adapter id).
  static std::vector<std::string> ready_tokens(const NotificationRecorder<AuthenticationStatusChangedNotification>& r) {
    // Tokens keep the order of the reports, repeats included: eight callers sharing one refresh
    // give eight equal entries.
    std::vector<std::string> tokens;
    for (const auto& n : r.received()) {
      if (n.fs_adapter_id().empty() && n.status() == AuthenticationStatus::AUTH_READY)
        tokens.push_back(n.access_token());
    }
    return tokens;
  }

  // These keep the values issued in SetUp after a renewal, so the tests compare against them to
  // see whether a token was replaced.
  std::string access_token;
  std::string refresh_token;
};

TEST_F(SessionRenewerTest, ConcurrentRefusalsOfOneTokenCauseOneRefresh) {
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  // As the engine's managed client does: a renewer of its own, never started, called on each
  // refused thread.
  SessionRenewer renewer("alice@example.com");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // All eight threads report the same refused token. The one that refreshes replaces the
    // session's token; the others then find that it differs from the one they passed and report
    // the new one without a request.
    threads.emplace_back([&] { renewer.renew_session_synchronously_and_handle_exceptions(access_token); });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(token_requests("refresh_token"), 1u);
  const auto ready = ready_tokens(statuses);
  // Callers that sent nothing report too: eight calls, eight reports, one request.
  ASSERT_EQ(ready.size(), 8u);
  for (const auto& token : ready) EXPECT_EQ(token, oauth().access_token());
  EXPECT_NE(oauth().access_token(), access_token);
  EXPECT_TRUE(token_works(oauth().access_token()));
  EXPECT_NE(stored(), refresh_token);
  EXPECT_EQ(failures.count(), 0u);
}

TEST_F(SessionRenewerTest, RefusalsReportedByTheEngineCauseOneRefreshOnTheRenewalThread) {
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  auto renewer = std::make_shared<SessionRenewer>("alice@example.com");
  renewer->start();
  // Only the service learns of the expiry. The session still holds this token, so the refusal
  // matches it and a refresh is due.
  service->expire_access_token(access_token);
  // The engine's path: the facade's refused request reaches the authentication manager, which
  // announces AUTH_FAILED with the refused token.
  AuthenticationManager manager({}, {});
  // The client gets the expired token itself and not the process's session, so a renewal that
  // finishes early does not spare a later thread its refusal.
  QuarnServerAPI api(
      [] {}, [&manager](const std::string& token) { manager.notify_authentication_failed("quarn_1", token); }, false,
      QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(access_token),
                            .network = lookup_network});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back(
        [&api] { EXPECT_EQ(api.get_current_user().failure_reason(), SyncFailureReason::AUTHENTICATION_ERROR); });
  }
  for (auto& t : threads) t.join();

  // Joining the threads proves only that the refusals were announced; the renewals run on the
  // renewer's own thread and have to be waited for.
  ASSERT_TRUE(testing::wait_until([&] { return ready_tokens(statuses).size() >= 6; }));
  EXPECT_EQ(token_requests("refresh_token"), 1u);
  EXPECT_TRUE(token_works(oauth().access_token()));
  renewer->stop();
  renewer->join();
  EXPECT_FALSE(renewer->is_running());
}

TEST_F(SessionRenewerTest, RetryAnswersOfTheServiceAreRetriedWithoutEndingTheSession) {
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  // Each fault answers one request, so three attempts fail and the fourth gets real tokens: 3 + 1
  // = 4 requests below, but a single AUTH_READY.
  service->add_fault(token_fault(429, "rate_limit_exceeded"));
  service->add_fault(token_fault(500, "server_error"));
  service->add_fault(token_fault(503, "temporarily_unavailable"));
  SessionRenewer("alice@example.com").renew_session_synchronously_and_handle_exceptions(access_token);

  EXPECT_EQ(requests_to("POST", "/oauth2/token"), 4u);
  EXPECT_EQ(failures.count(), 0u);
  EXPECT_EQ(ready_tokens(statuses).size(), 1u);
  EXPECT_NE(stored(), refresh_token);
  EXPECT_TRUE(token_works(oauth().access_token()));
}

// A Retry-After that keeps the OAuth2 bucket closed past the renewal's deadline: the renewal waits
// for the bucket once (until stopped), instead of being held back again and again at once.
TEST_F(SessionRenewerTest, ABucketClosedPastTheDeadlineIsWaitedForNotRetriedAtOnce) {
  test_support::LogCapture log;
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  local_service::FaultRule busy = token_fault(429, "rate_limit_exceeded");
  // Retry-After counts in seconds, so the bucket stays closed for more than 80 minutes.
  busy.headers = {{"Retry-After", "5000"}};
  service->add_fault(busy);
  auto renewer = std::make_shared<SessionRenewer>("alice@example.com");
  // The call does not return until the renewer is stopped, so it needs a thread of its own.
  std::thread renewal([&] { renewer->renew_session_synchronously_and_handle_exceptions(access_token); });
  // The result is asserted only after the join: an ASSERT that fails here would return with the
  // thread still joinable, and its destructor would end the whole test program.
  const bool waits = testing::wait_until([&] { return log.contains("The session renewal waits"); });
  renewer->stop();
  renewal.join();
  ASSERT_TRUE(waits);
  std::size_t held_back = 0;
  // Whole messages are compared, and one match means the loop was held back once and then waited.
  for (const std::string& message : log.messages()) held_back += message == "Timeout attempting to renew. Will try again.";
  EXPECT_EQ(held_back, 1u);
  EXPECT_EQ(token_requests("refresh_token"), 1u);
  EXPECT_EQ(failures.count(), 0u);
}

TEST_F(SessionRenewerTest, EachRefusalEndsTheSessionWithItsAlert) {
  struct Case {
    std::string code;
    std::vector<std::string> questions;
    bool device_pinning_failed;
  };
  // The two device pinning codes raise a notification instead of a question, and invalid_grant
  // raises neither; all five count as one renewal failure.
  const std::vector<Case> cases = {
      {"invalid_grant", {}, false},
      {"unauthorized_device", {"UNAUTHORIZED_DEVICE"}, false},
      // The older token limit reads as an unauthorized device during a renewal.
      {"exceeded_device_limits", {"UNAUTHORIZED_DEVICE"}, false},
      {"unsupported_device_pinning_runtime", {}, true},
      {"missing_device_id", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // New recorders for each row, so the counts start at zero.
    NotificationRecorder<SessionRenewalFailureNotification> failures;
    NotificationRecorder<DevicePinningFailedNotification> pinning;
    // The answerer keeps its ids across the rows, so each row compares only those added since. The
    // third row starts with one id from the second and looks from index 1 on.
    const auto before = questions->ids().size();
    service->add_fault(token_fault(400, c.code));
    SessionRenewer("alice@example.com").renew_session_synchronously_and_handle_exceptions(access_token);
    EXPECT_EQ(failures.count(), 1u);
    EXPECT_EQ(pinning.count(), c.device_pinning_failed ? 1u : 0u);
    const auto ids = questions->ids();
    EXPECT_EQ(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), c.questions);
    // A refusal leaves the stored token in place, which also gives the next row the same starting
    // state.
    EXPECT_EQ(stored(), refresh_token);
  }
}

TEST_F(SessionRenewerTest, ARevokedRefreshTokenOrNoneStoredEndsTheSession) {
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  oauth().revoke_token(NetworkOptions{.requires_json_response = false});  // the pair goes too
  // The session must hold the very token reported as refused; with another one there, the renewal
  // would take it as already replaced and send nothing.
  oauth().set_access_token(access_token);
  SessionRenewer("alice@example.com").renew_session_synchronously_and_handle_exceptions(access_token);
  EXPECT_EQ(failures.count(), 1u);

  storage->delete_token("alice@example.com");
  // Without a stored refresh token there is nothing to send, so this count must not grow while the
  // failures go from 1 to 2.
  const auto sent = requests_to("POST", "/oauth2/token");
  SessionRenewer("alice@example.com").renew_session_synchronously_and_handle_exceptions(access_token);
  EXPECT_EQ(failures.count(), 2u);
  EXPECT_EQ(requests_to("POST", "/oauth2/token"), sent);
}

TEST_F(SessionRenewerTest, ARefreshWithoutANewRefreshTokenKeepsTheStoredOne) {
  NotificationRecorder<SessionRenewalFailureNotification> failures;
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  // Built by hand because this is a successful answer, with status 200 and no refresh_token in its
  // body.
  local_service::FaultRule not_rotated;
  not_rotated.method = "POST";
  not_rotated.path = "/oauth2/token";
  not_rotated.status = 200;
  not_rotated.content_type = "application/json";
  not_rotated.body = R"({"access_token":"not-rotated-access-token-0001","expires_in":3600,"token_type":"bearer"})";
  service->add_fault(not_rotated);

  // The return value is the refresh token in force after the renewal, here the old one.
  EXPECT_EQ(SessionRenewer::renew_session_synchronously(access_token, "alice@example.com", false), refresh_token);
  EXPECT_EQ(stored(), refresh_token);
  EXPECT_EQ(oauth().access_token(), "not-rotated-access-token-0001");
  EXPECT_EQ(ready_tokens(statuses), std::vector<std::string>{"not-rotated-access-token-0001"});
  EXPECT_EQ(failures.count(), 0u);
}

TEST_F(SessionRenewerTest, AnAlreadyReplacedTokenCostsNoRequest) {
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  // The token passed is not the one the session holds, so it counts as replaced: the stored
  // refresh token is returned and the session's present token is reported as ready.
  EXPECT_EQ(SessionRenewer::renew_session_synchronously("an-older-access-token", "alice@example.com"), refresh_token);
  EXPECT_EQ(requests_to("POST", "/oauth2/token"), 0u);
  EXPECT_EQ(ready_tokens(statuses), std::vector<std::string>{access_token});
}

TEST_F(SessionRenewerTest, ANetworkFailureReportsOfflineOnceAndOnlineRenewsAtOnce) {
  NotificationRecorder<CommunicationStatusChangedNotification> communication;
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  auto renewer = std::make_shared<SessionRenewer>("alice@example.com");
  renewer->start();
  service->go_offline();
  auto& center = NotificationCenter::get_shared_instance();
  center.notify(AuthenticationStatusChangedNotification("quarn_1", AuthenticationStatus::AUTH_FAILED, access_token));
  // The offline report shows that the first renewal has failed, so the next refusal arrives while
  // the renewer waits for the network.
  ASSERT_TRUE(testing::wait_until([&] { return communication.count() >= 1; }));
  // Offline, further refusals wait in the queue.
  center.notify(AuthenticationStatusChangedNotification("quarn_1", AuthenticationStatus::AUTH_FAILED, access_token));
  service->go_online();
  // Sent after the service is back, because this makes the renewer try at once, and a failed try
  // could report offline again.
  center.notify(CommunicationStatusChangedNotification("", CommunicationStatus::ONLINE));

  // Both refusals are answered, the one that failed and the one queued, though a single refresh
  // serves them.
  ASSERT_TRUE(testing::wait_until([&] { return ready_tokens(statuses).size() >= 2; }));
  // The recorder also receives the ONLINE notification this test sends, so the total count would
  // be too high.
  const auto offline = [&] {
    std::size_t n = 0;
    for (const auto& c : communication.received()) n += c.status() == CommunicationStatus::OFFLINE ? 1 : 0;
    return n;
  };
  EXPECT_EQ(offline(), 1u);
  EXPECT_EQ(token_requests("refresh_token"), 1u);
  EXPECT_TRUE(token_works(oauth().access_token()));
  renewer->stop();
  renewer->join();
  EXPECT_FALSE(renewer->is_running());
}

TEST_F(SessionRenewerTest, StopEndsTheLoopWhileItWaitsForTheQueueOrForTheNetwork) {
  auto waiting_for_queue = std::make_shared<SessionRenewer>("alice@example.com");
  waiting_for_queue->start();
  // Stopping before the loop runs would not show that a waiting loop can be ended. No refusal was
  // posted, so it has only the queue to wait for.
  ASSERT_TRUE(testing::wait_until([&] { return waiting_for_queue->is_running(); }));
  waiting_for_queue->stop();
  waiting_for_queue->join();
  EXPECT_FALSE(waiting_for_queue->is_running());

  NotificationRecorder<CommunicationStatusChangedNotification> communication;
  auto waiting_for_network = std::make_shared<SessionRenewer>("alice@example.com");
  waiting_for_network->start();
  service->go_offline();
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification("quarn_1", AuthenticationStatus::AUTH_FAILED, access_token));
  // Once offline is reported, the loop has left the queue and is held up by the network.
  ASSERT_TRUE(testing::wait_until([&] { return communication.count() >= 1; }));
  waiting_for_network->stop();
  waiting_for_network->join();
  EXPECT_FALSE(waiting_for_network->is_running());
  service->go_online();
}

TEST_F(SessionRenewerTest, TheTimerRenewsTheTokenTheSessionHolds) {
  // Set before the renewer is made, so that its timer works with this interval.
  Configuration::get_shared_instance().set("api.token_refresh_interval", 0.2);
  NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  // Atomic because the renewer may call the wait function from another thread while the test runs.
  std::atomic<double> asked{0};
  auto renewer = std::make_shared<SessionRenewer>("alice@example.com",
                                                  SessionRenewer::Options{.timer_wait = [&asked](double interval) {
                                                    asked = interval;
                                                    // Shortens the wait to 0.2 / 4 = 0.05 seconds, while
                                                    // `asked` keeps the configured interval as it was
                                                    // passed in.
                                                    return interval / 4;
                                                  }});
  renewer->start();
  ASSERT_TRUE(testing::wait_until([&] { return !ready_tokens(statuses).empty(); }));
  renewer->stop();
  renewer->join();
  EXPECT_DOUBLE_EQ(asked.load(), 0.2);
  // No exact count: the timer may fire again before the renewer is stopped.
  EXPECT_GE(token_requests("refresh_token"), 1u);
  EXPECT_NE(stored(), refresh_token);
}

TEST(SessionRenewerTimerTest, TheDefaultWaitIsBetweenOneAndThreeDays) {
  bool short_half = false, long_half = false;
  for (int i = 0; i < 2000; ++i) {
    // 172800 seconds are two days; the wait varies from half of that, 86400, to one and a half
    // times, 259200.
    const double wait = SessionRenewer::default_timer_wait(172800);
    ASSERT_GE(wait, 86400);
    ASSERT_LE(wait, 3 * 86400);
    (wait < 172800 ? short_half : long_half) = true;
  }
  // Both sides of the interval must turn up, so a wait that is constant or only ever shortened
  // fails although it is within the bounds.
  EXPECT_TRUE(short_half && long_half);
}

}  // namespace
}  // namespace quarn
