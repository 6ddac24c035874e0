// The SDK's JWT sign-in against the loopback service over real HTTPS: the assertion's exact form
// (which the service verifies: RS256 with its key id, audience, expiry), sign-in as the enterprise's
// service account and as a user, refresh as the last subject, and the failures of a bad key.
#include "quarnsdk/auth.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "quarnsdk/exception.h"
#include "support/sdk_loopback_fixture.h"

namespace quarn::quarnsdk {
namespace {

using test_support::SdkLoopbackTest;

class JWTAuthTest : public SdkLoopbackTest {
 protected:
  std::string login_of(const std::string& access_token) {
    NetworkRequest r;
    r.target_url = api("users/me");
    r.headers = {{"Authorization", "Bearer " + access_token}};
    HttpResponse answer = plain->request(r);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("login", "");
  }
};

TEST_F(JWTAuthTest, SignsInAsTheEnterpriseAndAsAUserAndRefreshesAsTheLastSubject) {
  JWTAuth auth(jwt_options(plain));
  const std::string enterprise = jwt_settings()["jwt_assertion"]["sub"];
  const std::string service_account_token = auth.authenticate_instance(enterprise);
  EXPECT_EQ(auth.access_token(), service_account_token);
  EXPECT_EQ(login_of(service_account_token), "AutomationUser_" + enterprise + "@quarn.local");

  const std::string alice = std::to_string(service->user_id("alice@example.com"));
  const std::string user_token = auth.authenticate_user(alice);
  EXPECT_EQ(login_of(user_token), "alice@example.com");
  // A refused request's token is renewed for the same subject.
  const std::string renewed = auth.refresh(user_token);
  EXPECT_NE(renewed, user_token);
  EXPECT_EQ(login_of(renewed), "alice@example.com");
  // A stale token that another thread renewed already gets the current one, without a request.
  EXPECT_EQ(auth.refresh(user_token), renewed);

  auto grants = logged("POST", "/oauth2/token");
  ASSERT_EQ(grants.size(), 3u);
  std::set<std::string> jtis;
  const std::vector<std::pair<std::string, std::string>> subjects = {
      {enterprise, "enterprise"}, {alice, "user"}, {alice, "user"}};
  for (std::size_t i = 0; i < grants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(form_field(grants[i], "grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    EXPECT_EQ(form_field(grants[i], "client_id"), local_service::kDefaultClientId);
    const std::string assertion = form_field(grants[i], "assertion");
    const auto first = assertion.find('.'), second = assertion.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    auto header = nlohmann::json::parse(base64url_decode(assertion.substr(0, first)));
    auto claims = nlohmann::json::parse(base64url_decode(assertion.substr(first + 1, second - first - 1)));
    EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", jwt_settings()["jwt_key_kid"]}}));
    EXPECT_EQ(claims["iss"], local_service::kDefaultClientId);
    EXPECT_EQ(claims["sub"], subjects[i].first);
    EXPECT_EQ(claims["quarn_sub_type"], subjects[i].second);
    EXPECT_EQ(claims["aud"], service->base_url() + "oauth2/token");
    const std::int64_t lifetime = claims["exp"].get<std::int64_t>() - static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GT(lifetime, 0);
    EXPECT_LE(lifetime, JWTAuth::kAssertionLifetimeSeconds);
    const std::string jti = claims["jti"];
    EXPECT_GE(jti.size(), 32u);
    jtis.insert(jti);
  }
  EXPECT_EQ(jtis.size(), 3u) << "every assertion has its own id";
}

TEST_F(JWTAuthTest, ABadKeyOrPassphraseFailsClearlyWithoutShowingThem) {
  const nlohmann::json key = jwt_settings();
  const std::string pem = key["jwt_private_key"], passphrase = key["jwt_private_key_passphrase"];
  struct Case {
    const char* name;
    std::string pem;
    std::string passphrase;
  };
  const std::vector<Case> cases = {{"wrong passphrase", pem, passphrase + "x"},
                                   {"no passphrase", pem, ""},
                                   {"not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                    passphrase},
                                   {"empty", "", passphrase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JWTAuthOptions options = jwt_options(plain);
    options.rsa_private_key_data = c.pem;
    options.rsa_private_key_passphrase = c.passphrase;
    try {
      JWTAuth auth(std::move(options));
      ADD_FAILURE() << "the key was taken";
    } catch (const QuarnException& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("passphrase is wrong"), std::string::npos) << message;
      EXPECT_EQ(message.find(passphrase), std::string::npos);
      EXPECT_EQ(message.find("BEGIN"), std::string::npos);
    }
  }
  EXPECT_TRUE(logged("POST", "/oauth2/token").empty());
}

TEST_F(JWTAuthTest, ARefusedAssertionIsAnOAuthErrorWithTheServicesDescription) {
  JWTAuthOptions options = jwt_options(plain);
  options.jwt_key_id = "another-key";
  JWTAuth auth(std::move(options));
  try {
    auth.authenticate_instance(jwt_settings()["jwt_assertion"]["sub"].get<std::string>());
    ADD_FAILURE() << "signed in";
  } catch (const QuarnOAuthException& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.method(), "POST");
    EXPECT_EQ(e.url(), service->base_url() + "oauth2/token");
    EXPECT_FALSE(e.message().empty());
  }
  EXPECT_EQ(auth.access_token(), "");
  // Nothing to sign in as: refused before any request.
  JWTAuth no_subject(jwt_options(plain));
  EXPECT_THROW(no_subject.refresh(std::nullopt), QuarnException);
  EXPECT_THROW(no_subject.authenticate_instance(), QuarnException);
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 1u);
}

TEST_F(JWTAuthTest, RevokeEndsTheTokenAtTheServiceAndForgetsIt) {
  JWTAuth auth(jwt_options(plain));
  const std::string token = auth.authenticate_user(std::to_string(service->user_id("alice@example.com")));
  auth.revoke();
  EXPECT_EQ(auth.access_token(), "");
  auto revocations = logged("POST", "/oauth2/revoke");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(form_field(revocations[0], "token"), token);
  EXPECT_EQ(form_field(revocations[0], "client_id"), local_service::kDefaultClientId);
  NetworkRequest r;
  r.target_url = api("users/me");
  r.headers = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(plain->request(r).status, 401);
  auth.revoke();  // nothing left to revoke: no request
  EXPECT_EQ(logged("POST", "/oauth2/revoke").size(), 1u);
}

}  // namespace
}  // namespace quarn::quarnsdk
