// The process-wide OAuth2 session: built from the configuration, sending through a network layer
// of its own with the retry advice of the error parser, and read by many threads while a grant
// replaces its token.
#include "app/quarn_oauth2_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "conf/configuration.h"
#include "util/network/backoff_budget.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/network/url_query.h"

namespace quarn {
namespace {

// Gives each test its own loopback service, configuration and session. The session and the
// configuration are process-wide singletons, so both are rebuilt in SetUp and dropped again in
// TearDown.
class QuarnOAuth2SessionTest : public test_support::LoopbackServiceTest {
 protected:
  // The order matters: the service has to run before its base_url() can go into the configuration,
  // and the configuration has to be filled before the session is built from it.
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    Configuration::reset_shared_instance();
    auto& config = Configuration::get_shared_instance();
    config.set("api.key", local_service::kDefaultClientId)
        .set("api.client_secret", local_service::kDefaultClientSecret)
        .set("api.oauth_url", service->base_url() + "oauth2/")
        .set("api.oauth_authorize_url", service->base_url() + "api/oauth2/")
        .set("api.redirect_url", service->base_url() + "static/sync_redirect.html");
    NetworkLayerOptions network;
    network.session = std::make_shared<QuarnSession>(session_options());
    // A fake clock and a constant random value keep the retry timing independent of real time and
    // chance.
    network.clock = std::make_shared<test_support::FakeBackoffClock>();
    network.random = [] { return 0.5; };
    QuarnOAuth2Session::init_shared_instance(network, "device-9", "host-9");
  }
  void TearDown() override {
    QuarnOAuth2Session::reset_shared_instance();
    Configuration::reset_shared_instance();
    LoopbackServiceTest::TearDown();
  }
  const NetworkOptions oauth2_bucket{.identifier = std::string(BackoffBudgetIdentifier::OAUTH2)};
};

TEST_F(QuarnOAuth2SessionTest, GrantsUseTheConfiguredClientAndTheDeviceIdentity) {
  auto& oauth = QuarnOAuth2Session::get_shared_instance();
  const nlohmann::json answer = oauth.get_token_with_password("alice@example.com", "alice-pw", oauth2_bucket);
  EXPECT_EQ(oauth.access_token(), answer["access_token"]);
  const auto requests = service->requests();
  ASSERT_FALSE(requests.empty());
  // The form body has no leading question mark, so one is put in front for the URL query parser.
  const QueryPairs form = parse_url_query("?" + requests.back().body);
  EXPECT_EQ(form.front(), (std::pair<std::string, std::string>{"client_id", local_service::kDefaultClientId}));
  // The positions are part of the check: the client id comes first and the two device fields come
  // last, in this order.
  EXPECT_EQ(form[form.size() - 2], (std::pair<std::string, std::string>{"quarn_device_id", "device-9"}));
  EXPECT_EQ(form.back(), (std::pair<std::string, std::string>{"quarn_device_name", "host-9"}));
  EXPECT_TRUE(oauth.get_authorization_url().starts_with(service->base_url() + "api/oauth2/authorize?client_id="));

  // The error parser of the session advises a retry of a busy service.
  local_service::FaultRule busy;
  busy.method = "POST";
  busy.path = "/oauth2/token";
  busy.status = 503;
  busy.code = "temporarily_unavailable";
  service->add_fault(busy);
  EXPECT_THROW(oauth.refresh_session(answer["refresh_token"], oauth2_bucket), OAuth2NeedToRetryException);
  // The failed refresh must leave the token of the password grant in place.
  EXPECT_EQ(oauth.access_token(), answer["access_token"]);
}

TEST_F(QuarnOAuth2SessionTest, ReadersSeeWholeTokensWhileGrantsReplaceThem) {
  auto& oauth = QuarnOAuth2Session::get_shared_instance();
  nlohmann::json answer = oauth.get_token_with_password("alice@example.com", "alice-pw", oauth2_bucket);
  std::vector<std::string> issued = {answer["access_token"]};
  std::atomic<bool> done{false};
  std::atomic<int> unknown{0};
  // Each reader writes to its own vector, so these need no lock; the main thread reads them after
  // the joins.
  std::vector<std::string> seen_by_reader[3];
  std::vector<std::thread> readers;
  for (auto& seen : seen_by_reader) {
    readers.emplace_back([&oauth, &done, &seen] {
      while (!done.load()) {
        std::string token = oauth.access_token();
        // Records a token when it differs from the last one seen, which keeps the list short
        // although the loop spins.
        if (seen.empty() || seen.back() != token) seen.push_back(std::move(token));
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    // Each refresh uses the refresh token of the answer before it. With the password grant, three
    // rounds make four issued tokens.
    answer = oauth.refresh_session(answer["refresh_token"], oauth2_bucket);
    issued.push_back(answer["access_token"]);
  }
  done = true;
  // The comparison waits for the joins because a reader can see a new token before the main thread
  // has added it to issued.
  for (auto& t : readers) t.join();
  for (const auto& seen : seen_by_reader) {
    for (const auto& token : seen) {
      if (std::find(issued.begin(), issued.end(), token) == issued.end()) ++unknown;
    }
  }
  EXPECT_EQ(unknown.load(), 0);
  EXPECT_EQ(oauth.access_token(), issued.back());
}

}  // namespace
}  // namespace quarn
