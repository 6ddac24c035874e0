// The adapters between the program and the service SDK, against the loopback service over real
// HTTPS: the network layer as the SDK's network (its User-Agent, its back-off buckets, the
// configured addresses), the signed-in session's token with one renewal on 401, the
// client-credentials settings lookup and the revocation that ends it whatever happened.
#include "quarnsdk_internal/sdk_adapters.h"

#include <gtest/gtest.h>

#include <mutex>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "quarnsdk/exception.h"
#include "support/api_test_support.h"
#include "support/sdk_loopback_fixture.h"
#include "util/network/fake_backoff_clock.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using test_support::SdkLoopbackTest;

constexpr const char* kUploaderId = "diagnostic-log-uploader";
constexpr const char* kUploaderSecret = "diagnostic-log-uploader-secret";

class SdkAdaptersTest : public SdkLoopbackTest {
 protected:
  local_service::LocalServiceOptions service_options() override {
    auto options = SdkLoopbackTest::service_options();
    options.clients.emplace_back(kUploaderId, kUploaderSecret);
    return options;
  }
  void SetUp() override {
    SdkLoopbackTest::SetUp();
    configure_service_addresses();
    oauth_url_ = std::make_unique<ScopedConfigurationOverride>("api.oauth_url",
                                                               ConfigValue(service->base_url() + "oauth2/"));
    clock = std::make_shared<test_support::FakeBackoffClock>();
    NetworkLayerOptions options;
    options.session = http;
    options.clock = clock;
    options.random = [] { return 0.5; };
    layer = std::make_shared<NetworkLayer>(options);
    network = std::make_shared<Gen4Network>(layer);
    holder->set(token);
  }
  // The application's renewer: a new token for alice, and the token it was asked to renew.
  std::function<void(const std::string&)> renewer() {
    return [this](const std::string& stale) {
      renewals.push_back(stale);
      holder->set(service->issue_tokens("alice@example.com").access_token);
    };
  }
  NetworkRequest me() const {
    NetworkRequest r;
    r.target_url = api("users/me");
    return r;
  }
  // Whether `access_token` still opens the settings.
  long settings_status_with(const std::string& access_token) {
    NetworkRequest r;
    r.target_url = api("apps/me/settings");
    r.headers = {{"Authorization", "Bearer " + access_token}};
    return plain->request(r).status;
  }

  std::shared_ptr<test_support::FakeBackoffClock> clock;
  std::shared_ptr<NetworkLayer> layer;
  std::shared_ptr<Gen4Network> network;
  std::shared_ptr<test_support::RenewableToken> holder = std::make_shared<test_support::RenewableToken>("");
  std::vector<std::string> renewals;

 private:
  std::unique_ptr<ScopedConfigurationOverride> oauth_url_;
};

TEST_F(SdkAdaptersTest, Gen4NetworkSendsThroughTheNetworkLayerWithTheProgramsUserAgentAndBucket) {
  quarnsdk::set_client_config({});
  Gen4Network built(layer);
  const quarnsdk::ClientConfig config = quarnsdk::client_config();
  EXPECT_EQ(config.api_url, service->api_url());
  EXPECT_EQ(config.upload_url, service->upload_url());
  EXPECT_EQ(config.oauth2_url, service->base_url() + "oauth2/");
  EXPECT_EQ(config.user_agent, NetworkLayer::get_user_agent_string());

  auto oauth = std::make_shared<Gen4ManagedOAuth2>(holder, renewer(), network, "alice@example.com");
  Gen4Session session(oauth, {}, {.identifier = std::string(BackoffBudgetIdentifier::DIAGNOSTIC_REPORTER_LOGS)});
  EXPECT_EQ(session.network(), network) << "the OAuth2's network";
  FaultRule unavailable;
  unavailable.path = "/2.0/users/me";
  unavailable.status = 503;
  service->add_fault(unavailable);
  try {
    session.request(me());
    ADD_FAILURE() << "no error";
  } catch (const quarnsdk::QuarnAPIException& e) {
    EXPECT_EQ(e.status(), 503);
  }
  auto& backoff = layer->backoff_controller().backoff();
  EXPECT_EQ(backoff.failure_round(BackoffBudgetIdentifier::DIAGNOSTIC_REPORTER_LOGS), 1);
  EXPECT_EQ(backoff.failure_round(BackoffBudgetIdentifier::UNKNOWN), 0);

  clock->advance(10);
  EXPECT_EQ(session.request(me()).json()["login"], "alice@example.com");
  auto calls = logged("GET", "/2.0/users/me");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.header("User-Agent"), NetworkLayer::get_user_agent_string());
    EXPECT_EQ(call.header("Authorization"), "Bearer " + token);
  }
  EXPECT_TRUE(renewals.empty());
}

TEST_F(SdkAdaptersTest, Gen4SessionRenewsOnceOn401AndASecond401ReachesTheCaller) {
  auto oauth = std::make_shared<Gen4ManagedOAuth2>(holder, renewer(), network);
  auto session = std::make_shared<Gen4Session>(oauth, HttpHeaders{{"X-Log-Upload", "1"}});
  service->expire_access_token(token);
  EXPECT_EQ(session->request(me()).status, 200);
  EXPECT_EQ(renewals, (std::vector<std::string>{token}));
  auto calls = logged("GET", "/2.0/users/me");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + holder->access_token());

  FaultRule refused;
  refused.path = "/2.0/users/me";
  refused.status = 401;
  refused.times = 2;
  service->add_fault(refused);
  auto copy = session->with_default_network_options({.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS)});
  ASSERT_NE(std::dynamic_pointer_cast<Gen4Session>(copy), nullptr);
  EXPECT_EQ(copy->oauth(), session->oauth());
  try {
    copy->request(me());
    ADD_FAILURE() << "no error";
  } catch (const quarnsdk::QuarnAPIException& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(renewals.size(), 2u);
  calls = logged("GET", "/2.0/users/me");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].header("X-Log-Upload"), "1");
}

TEST_F(SdkAdaptersTest, Gen4ManagedOAuth2LeavesSignInAndRevocationToTheSession) {
  int calls = 0;
  Gen4ManagedOAuth2 failing(holder, [&](const std::string&) {
    ++calls;
    throw std::runtime_error("renewal failed");
  }, network, "alice@example.com");
  EXPECT_EQ(failing.access_token(), token);
  EXPECT_EQ(failing.refresh(token), token) << "the current token, whatever happened";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failing.user_login(), "alice@example.com");
  EXPECT_THROW(failing.revoke(), NotImplementedError);
  EXPECT_THROW(failing.get_authorization_url("https://127.0.0.1/"), NotImplementedError);
  EXPECT_THROW(failing.authenticate("code"), NotImplementedError);
  EXPECT_THROW(Gen4ManagedOAuth2(nullptr, renewer(), network), ValueError);
  EXPECT_THROW(Gen4Session(nullptr), ValueError);
  EXPECT_TRUE(logged("POST", "/oauth2/revoke").empty());
}

TEST_F(SdkAdaptersTest, ClientCredentialsSettingsLookupRevokesItsToken) {
  nlohmann::json settings = get_app_settings_with_client_credential_auth(kUploaderId, kUploaderSecret, network);
  ASSERT_TRUE(settings.contains("client_settings_v1"));
  EXPECT_TRUE(settings["client_settings_v1"]["default"].contains("jwt_key_kid"));

  auto grants = logged("POST", "/oauth2/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(form_field(grants[0], "grant_type"), "client_credentials");
  EXPECT_EQ(form_field(grants[0], "client_id"), kUploaderId);
  EXPECT_EQ(form_field(grants[0], "client_secret"), kUploaderSecret);
  auto revocations = logged("POST", "/oauth2/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  const std::string app_token = form_field(revocations[0], "token");
  EXPECT_EQ(logged("GET", "/2.0/apps/me/settings").at(0).header("Authorization"), "Bearer " + app_token);
  EXPECT_EQ(settings_status_with(app_token), 401) << "revoked";

  // A refused client gets no token, so there is nothing to revoke.
  EXPECT_THROW(get_app_settings_with_client_credential_auth(kUploaderId, "wrong", network),
               quarnsdk::QuarnOAuthException);
  EXPECT_EQ(logged("POST", "/oauth2/revoke").size(), 1u);
}

TEST_F(SdkAdaptersTest, AFailedLookupStillRevokesAndAFailingRevocationDoesNotHideItsError) {
  struct Case {
    const char* name;
    std::optional<unsigned> revoke_status;  // none: the revocation's connection drops
    bool revoke_fails;
  };
  const std::vector<Case> cases = {{"revocation works", std::nullopt, false},
                                   {"revocation refused", 400u, true},
                                   {"revocation dropped", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    service->clear_requests();
    FaultRule lookup;
    lookup.path = "/2.0/apps/me/settings";
    lookup.status = 403;
    lookup.code = "access_denied_insufficient_permissions";
    service->add_fault(lookup);
    if (c.revoke_fails) {
      FaultRule revoke;
      revoke.path = "/oauth2/revoke";
      revoke.times = -1;
      if (c.revoke_status) {
        revoke.status = *c.revoke_status;
      } else {
        revoke.transport.drop = local_service::TransportFault::Drop::before_response;
      }
      service->add_fault(revoke);
    }
    try {
      get_app_settings_with_client_credential_auth(kUploaderId, kUploaderSecret, network);
      ADD_FAILURE() << "no error";
    } catch (const quarnsdk::QuarnAPIException& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.code(), "access_denied_insufficient_permissions");
    }
    auto revocations = logged("POST", "/oauth2/revoke");
    ASSERT_FALSE(revocations.empty()) << "the token is revoked in every case";
    const std::string app_token = form_field(revocations[0], "token");
    EXPECT_FALSE(app_token.empty());
    if (!c.revoke_fails) {
      EXPECT_EQ(settings_status_with(app_token), 401);
    }
  }
}

TEST_F(SdkAdaptersTest, RegisteringCustomObjectsAddsNoKinds) {
  quarnsdk::Translator translator;
  register_custom_objects(translator);
  EXPECT_TRUE(translator.type_names().empty());
  const auto before = quarnsdk::default_translator().type_names();
  register_custom_objects(quarnsdk::default_translator());
  EXPECT_EQ(quarnsdk::default_translator().type_names(), before);
}

}  // namespace
}  // namespace quarn
