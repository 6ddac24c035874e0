// The SDK's session against the loopback service over real HTTPS: the token and default headers
// it sends, one renewal and one repeat on 401, and the fields of an API error answer.
#include "quarnsdk/session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quarnsdk/exception.h"
#include "support/sdk_loopback_fixture.h"

namespace quarn::quarnsdk {
namespace {

using local_service::FaultRule;
using test_support::SdkLoopbackTest;

// Runs a Session against the loopback service and judges it by two things: what the caller gets
// back, and which requests the service logged. Session and test hold the same JWTAuth, so a
// renewal done inside session->request shows up in auth->access_token(). Tests make the service
// refuse or fail requests, by expiring the token or by adding a fault rule, and then count the
// logged calls. SetUp has to sign in before it empties the log, because the counts cover a test's
// own requests alone.
class SessionTest : public SdkLoopbackTest {
 protected:
  void SetUp() override {
    SdkLoopbackTest::SetUp();
    auth = std::make_shared<JWTAuth>(jwt_options(plain));
    auth->authenticate_user(std::to_string(service->user_id("alice@example.com")));
    session = std::make_shared<Session>(auth, nullptr, HttpHeaders{{"X-Sdk-Test", "yes"}});
    // Drops the sign-in from the log, so a POST to /oauth2/token counted later can only be a
    // renewal.
    service->clear_requests();
  }
  NetworkRequest me() const {
    NetworkRequest r;
    r.target_url = api("users/me");
    return r;
  }

  std::shared_ptr<JWTAuth> auth;
  std::shared_ptr<Session> session;
};

TEST_F(SessionTest, A401RenewsTheTokenOnceAndRepeatsTheRequestOnce) {
  // Copied now, because the renewal replaces the token that auth holds.
  const std::string first = auth->access_token();
  service->expire_access_token(first);
  HttpResponse answer = session->request(me());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["login"], "alice@example.com");
  auto calls = logged("GET", "/2.0/users/me");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + first);
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + auth->access_token());
  EXPECT_NE(auth->access_token(), first);
  EXPECT_EQ(calls[1].header("X-Sdk-Test"), "yes");
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 1u);
}

TEST_F(SessionTest, ThreadsRefusedWithTheSameTokenShareOneRenewal) {
  service->expire_access_token(auth->access_token());
  // One slot for each thread, so they write without a lock. 0 means the thread never stored a
  // result, -1 that its request threw.
  std::vector<long> statuses(6, 0);
  {
    // jthread joins in its destructor, so the closing brace of this block is what makes statuses
    // complete before it is read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([this, &statuses, i] {
        // An exception that left the thread's function would end the whole test process.
        try {
          statuses[i] = session->request(me()).status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<long>(6, 200));
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 1u);
}

TEST_F(SessionTest, ASecond401ReachesTheCallerAsAnAPIError) {
  FaultRule rule;
  rule.method = "GET";
  rule.path = "/2.0/users/me";
  rule.status = 401;
  rule.code = "unauthorized";
  rule.message = "Token refused";
  // The first call below uses up two refusals, the request and its repeat, and the call without
  // renewal uses the third.
  rule.times = 3;
  service->add_fault(rule);
  try {
    session->request(me());
    ADD_FAILURE() << "no error";
  } catch (const QuarnAPIException& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.code(), "unauthorized");
  }
  EXPECT_EQ(logged("GET", "/2.0/users/me").size(), 2u);
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 1u);

  // Without renewal the 401 is raised at once.
  EXPECT_THROW(session->request(me(), false), QuarnAPIException);
  EXPECT_EQ(logged("GET", "/2.0/users/me").size(), 3u);
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 1u);
}

TEST_F(SessionTest, AnErrorAnswerBecomesAnAPIErrorWithItsFields) {
  NetworkRequest missing;
  missing.target_url = api("files/987654");
  try {
    session->request(missing);
    ADD_FAILURE() << "no error";
  } catch (const QuarnAPIException& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "not_found");
    EXPECT_FALSE(e.message().empty());
    EXPECT_FALSE(e.request_id().empty());
    EXPECT_EQ(e.url(), api("files/987654"));
    EXPECT_EQ(e.method(), "GET");
    EXPECT_NE(std::string(e.what()).find(e.request_id()), std::string::npos);
  }
  // An answer that is not JSON still says its status.
  FaultRule html;
  html.path = "/2.0/users/me";
  html.status = 502;
  html.html_body = true;
  service->add_fault(html);
  try {
    session->request(me());
    ADD_FAILURE() << "no error";
  } catch (const QuarnAPIException& e) {
    EXPECT_EQ(e.status(), 502);
    // There is no JSON to take a code from, so it stays empty and the message carries the status.
    EXPECT_EQ(e.code(), "");
    EXPECT_NE(e.message().find("502"), std::string::npos);
  }
}

TEST_F(SessionTest, NetworkFailuresReachTheCallerUnchanged) {
  FaultRule drop;
  drop.path = "/2.0/users/me";
  drop.transport.drop = local_service::TransportFault::Drop::before_response;
  drop.times = -1;
  service->add_fault(drop);
  // No answer came, so there is no status for a QuarnAPIException and the transport's own error
  // comes through.
  EXPECT_THROW(session->request(me()), HttpRequestError);
}

TEST_F(SessionTest, ACopyWithOtherNetworkOptionsKeepsTheAuthorisationAndHeaders) {
  auto copy = session->with_default_network_options({.identifier = "fileOps", .timeout = 30.0});
  EXPECT_EQ(copy->oauth(), session->oauth());
  EXPECT_EQ(copy->network(), session->network());
  EXPECT_EQ(copy->default_headers(), session->default_headers());
  EXPECT_EQ(copy->default_network_options().identifier, "fileOps");
  EXPECT_FALSE(session->default_network_options().identifier);
  EXPECT_EQ(copy->request(me()).status, 200);
  EXPECT_EQ(logged("GET", "/2.0/users/me").back().header("X-Sdk-Test"), "yes");
}

}  // namespace
}  // namespace quarn::quarnsdk
