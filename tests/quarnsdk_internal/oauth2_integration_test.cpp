// The OAuth2 client against the loopback service over real HTTPS: the exact form of every grant,
// the answers the service (or a scripted fault) gives and the exception each becomes, the
// authorization URL and the redirect check.
#include "quarnsdk_internal/oauth2.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "quarnsdk_internal/network_controller.h"
#include "support/local_service_client.h"
#include "util/network/backoff_budget.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/network/url_query.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using test_support::LoopbackServiceTest;

// Signs in, renews and revokes through OAuth2 and checks the forms the service received, the
// exceptions its refusals become and the authorization URL. form_of puts a question mark before a
// logged body so that the URL query parser can read it, which keeps the fields in the order sent.
// The fixture hands out options and fault rules, and a test builds its own OAuth2 from them.
// browser_sign_in plays the user's part: it follows the authorization URL and returns the code
// that a grant then uses. Scripted answers come from fault rules on the token and revoke paths.
QueryPairs form_of(const std::string& body) { return parse_url_query("?" + body); }

class OAuth2Test : public LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    session = std::make_shared<QuarnSession>(session_options());
  }

  // A fresh set each time with its own NetworkController, all over the fixture's one session.
  // Tests vary the device id and the error parser here and change other members, such as network,
  // on the returned copy.
  OAuth2Options options(std::string device_id = "device-1", bool use_parser = true) const {
    return OAuth2Options{.client_id = local_service::kDefaultClientId,
                         .client_secret = local_service::kDefaultClientSecret,
                         .base_url = service->base_url() + "oauth2/",
                         .base_authorize_url = service->base_url() + "api/oauth2/",
                         .redirect_uri = service->base_url() + "static/sync_redirect.html",
                         .access_token = "",
                         .device_id = std::move(device_id),
                         .device_name = "laptop-1",
                         .network = std::make_shared<NetworkController>(session),
                         .use_network_error_parser = use_parser};
  }
  // The network layer as the process-wide session uses it: own budgets, an injected clock.
  std::shared_ptr<RequestSender> network_layer() const {
    // Each call builds a new layer, so no row of a test inherits budgets spent by an earlier one.
    NetworkLayerOptions layer;
    layer.session = session;
    layer.clock = std::make_shared<test_support::FakeBackoffClock>();
    layer.random = [] { return 0.5; };
    return std::make_shared<NetworkLayerSender>(std::make_shared<NetworkLayer>(layer));
  }
  // Keeps the order in which the service logged the requests; tests rely on it to match entry 0, 1
  // and 2 with their grants.
  std::vector<local_service::LoggedRequest> logged(const std::string& path) const {
    std::vector<local_service::LoggedRequest> out;
    for (const auto& e : service->requests()) {
      if (e.path == path) out.push_back(e);
    }
    return out;
  }
  // A code for alice, as the browser would bring it back from the authorize page.
  std::string browser_sign_in(OAuth2& oauth) const {
    // Makes the authorize page answer with a redirect at once instead of showing its sign-in form.
    service->auto_approve("alice@example.com");
    const std::string url = oauth.get_authorization_url("", "", {{"response_type", "code"}});
    test_support::HttpsClient browser(service->ca_certificate_pem());
    auto reply = browser.request("GET", url, "", {{"Authorization", ""}});
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. If there is no redirect,
    // the empty Location then fails the state check below.
    EXPECT_EQ(reply.status, 302);
    // The expected state is read from the URL that was sent, the actual one from the redirect, so
    // the service must have passed it back unchanged.
    return oauth.retrieve_authorization_code(reply.header("Location").value_or(""),
                                             first_query_value(url, "state").value_or(""));
  }
  FaultRule token_fault(std::optional<unsigned> status) const {
    FaultRule rule;
    rule.method = "POST";
    rule.path = "/oauth2/token";
    rule.status = status;
    return rule;
  }

  std::shared_ptr<QuarnSession> session;
};

TEST_F(OAuth2Test, EveryGrantSendsExactlyItsFormFields) {
  OAuth2 oauth(options());
  const std::string code = browser_sign_in(oauth);
  const nlohmann::json first = oauth.get_token_with_auth_code(code);
  EXPECT_EQ(oauth.access_token(), first["access_token"]);
  const nlohmann::json second = oauth.refresh_session(first["refresh_token"]);
  EXPECT_EQ(oauth.access_token(), second["access_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  oauth.get_token_with_password("alice@example.com", "alice-pw");
  const std::string revoked = oauth.access_token();
  // A revocation has no JSON to return, so the caller must say that none is required; the result
  // is then the raw body.
  EXPECT_EQ(oauth.revoke_token({.requires_json_response = false}), "");

  const std::string client = local_service::kDefaultClientId;
  const std::string secret = local_service::kDefaultClientSecret;
  const std::string redirect = service->base_url() + "static/sync_redirect.html";
  const auto tokens = logged("/oauth2/token");
  // One request for each of the three grants, in the order they were made above; the indexing
  // below depends on it.
  ASSERT_EQ(tokens.size(), 3u);
  // Lists of pairs are compared, so an extra, missing, repeated or reordered field fails.
  EXPECT_EQ(form_of(tokens[0].body), (QueryPairs{{"client_id", client},
                                                 {"client_secret", secret},
                                                 {"grant_type", "authorization_code"},
                                                 {"code", code},
                                                 {"redirect_uri", redirect},
                                                 {"quarn_device_id", "device-1"},
                                                 {"quarn_device_name", "laptop-1"}}));
  EXPECT_EQ(form_of(tokens[1].body), (QueryPairs{{"client_id", client},
                                                 {"client_secret", secret},
                                                 {"grant_type", "refresh_token"},
                                                 {"refresh_token", first["refresh_token"]},
                                                 {"quarn_device_id", "device-1"},
                                                 {"quarn_device_name", "laptop-1"}}));
  EXPECT_EQ(form_of(tokens[2].body), (QueryPairs{{"client_id", client},
                                                 {"client_secret", secret},
                                                 {"grant_type", "password"},
                                                 {"username", "alice@example.com"},
                                                 {"password", "alice-pw"},
                                                 {"quarn_device_id", "device-1"},
                                                 {"quarn_device_name", "laptop-1"}}));
  const auto revokes = logged("/oauth2/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(form_of(revokes[0].body), (QueryPairs{{"client_id", client}, {"client_secret", secret}, {"token", revoked}}));
  for (const auto& r : tokens) EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");

  // The revoked token no longer opens the API.
  test_support::HttpsClient api_client(service->ca_certificate_pem());
  EXPECT_EQ(api_client.request("GET", api("users/me"), "", {{"Authorization", "Bearer " + revoked}}).status, 401);
}

TEST_F(OAuth2Test, AnUnknownDeviceIdIsLeftOutOfTheForm) {
  OAuth2 oauth(options(""));
  oauth.get_token_with_password("alice@example.com", "alice-pw");
  const auto tokens = logged("/oauth2/token");
  ASSERT_EQ(tokens.size(), 1u);
  // Names only: quarn_device_id must be gone while quarn_device_name still goes out.
  std::set<std::string> keys;
  for (const auto& [k, v] : form_of(tokens[0].body)) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"client_id", "client_secret", "grant_type", "username", "password",
                                         "quarn_device_name"}));
}

TEST_F(OAuth2Test, DevicePinningRefusalsOfTheServiceBecomeTheirExceptions) {
  // Pinning is on with room for one device.
  service->set_device_pinning("alice@example.com", true, 1);
  auto grant = [this](const std::string& device) {
    OAuth2 oauth(options(device));
    oauth.get_token_with_password("alice@example.com", "alice-pw");
  };
  EXPECT_THROW(grant(""), MissingDeviceIDException);
  EXPECT_THROW(grant("0"), UnsupportedDevicePinningRuntimeException);
  // Has to come before device-2: it takes the single place, which is why the next device is over
  // the limit.
  EXPECT_NO_THROW(grant("device-1"));
  EXPECT_THROW(grant("device-2"), ExceedDeviceLimitException);
  // Blocks the device that was accepted above, in the service's own records, so the same grant is
  // now refused for another reason.
  service->state().accounts().block_device(service->user_id("alice@example.com"), "device-1");
  try {
    grant("device-1");
    ADD_FAILURE() << "no exception";
  } catch (const UnauthorizedDeviceException& e) {
    EXPECT_STREQ(e.what(), "Encountered a Device ID error");
    EXPECT_EQ(e.error_code(), "unauthorized_device");
  }
}

TEST_F(OAuth2Test, AnswersBecomeTheExceptionOfTheirKind) {
  struct Case {
    std::string name;
    FaultRule rule;
    bool through_network_layer;
    std::function<void(OAuth2&)> expect;
  };
  auto with = [this](std::optional<unsigned> status, std::function<void(FaultRule&)> change) {
    FaultRule rule = token_fault(status);
    change(rule);
    return rule;
  };
  // The tag carries the exception type as a value, because a lambda's template parameter is
  // deduced from an argument. Text is captured by copy, as the check runs after this call has
  // returned. A class derived from E is accepted too; an unrelated exception leaves the lambda and
  // fails the test.
  auto raises = [](auto type_tag, std::string text = "") {
    using E = typename decltype(type_tag)::type;
    return [text](OAuth2& oauth) {
      try {
        oauth.refresh_session("r");
        ADD_FAILURE() << "no exception";
      } catch (const E& e) {
        if (!text.empty()) {
          EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
      }
    };
  };
  // An error member counts as a refusal even with status 200. Known device codes get their own
  // exception, while invalid_grant becomes a plain OAuth2ValidationException with code and
  // description. 429 and 503 become advice to retry. For bodies that are not usable the declared
  // type decides: HTML is reported as non-JSON, "{oops" declared as JSON as unparsable.
  const std::vector<Case> cases = {
      {"error member in a 200 answer",
       with(200, [](FaultRule& r) { r.body = R"({"error":"unauthorized_device"})"; r.content_type = "application/json"; }),
       false, raises(std::type_identity<UnauthorizedDeviceException>{}, "Encountered a Device ID error")},
      {"exceeded_device_limits", with(400, [](FaultRule& r) { r.code = "exceeded_device_limits"; }), false,
       raises(std::type_identity<ExceedDeviceLimitException>{})},
      {"unsupported_device_pinning_runtime", with(400, [](FaultRule& r) { r.code = "unsupported_device_pinning_runtime"; }),
       false, raises(std::type_identity<UnsupportedDevicePinningRuntimeException>{})},
      {"missing_device_id", with(400, [](FaultRule& r) { r.code = "missing_device_id"; }), false,
       raises(std::type_identity<MissingDeviceIDException>{})},
      {"another error code",
       with(400, [](FaultRule& r) { r.code = "invalid_grant"; r.message = "The refresh token is gone"; }), false,
       [](OAuth2& oauth) {
         try {
           oauth.refresh_session("r");
           ADD_FAILURE() << "no exception";
         } catch (const OAuth2NeedToRetryException&) {
           ADD_FAILURE() << "not a retry";
         } catch (const OAuth2ValidationException& e) {
           EXPECT_EQ(e.error_code(), "invalid_grant");
           EXPECT_EQ(e.error_description(), "The refresh token is gone");
           EXPECT_STREQ(e.what(),
                        "OAuth2 token API request failed with error: invalid_grant with description: The refresh "
                        "token is gone");
         }
       }},
      {"429 JSON", with(429, [](FaultRule& r) { r.code = "slow_down"; }), false,
       raises(std::type_identity<OAuth2NeedToRetryException>{})},
      {"503 JSON", with(503, [](FaultRule& r) { r.code = "temporarily_unavailable"; }), false,
       raises(std::type_identity<OAuth2NeedToRetryException>{})},
      {"HTML 200", with(200, [](FaultRule& r) { r.html_body = true; }), false,
       raises(std::type_identity<BadResponseExpectedJson>{}, "got a non-json content of type text/html")},
      {"declared JSON that does not parse", with(200, [](FaultRule& r) { r.body = "{oops"; r.content_type = "application/json"; }),
       false, raises(std::type_identity<BadResponseUnableToParseJson>{}, "unable to parse json")},
      {"declared JSON with a charset that does not parse",
       with(200, [](FaultRule& r) { r.body = "{oops"; r.content_type = "application/json; charset=utf-8"; }), false,
       raises(std::type_identity<BadResponseUnableToParseJson>{})},
      {"declared JSON that does not parse, through the network layer",
       with(200, [](FaultRule& r) { r.body = "{oops"; r.content_type = "application/json"; }), true,
       raises(std::type_identity<InvalidJSONResponse>{})},
      {"an error status with a JSON body that names no error",
       with(403, [](FaultRule& r) { r.body = R"({"message":"no"})"; r.content_type = "application/json"; }), false,
       raises(std::type_identity<OAuth2ValidationException>{}, "Status Code: 403")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last row's rule, which would otherwise answer this row if it was still pending.
    service->clear_faults();
    service->add_fault(c.rule);
    OAuth2Options o = options();
    // The sender changes the outcome: the same "{oops" body ends as BadResponseUnableToParseJson
    // over the plain controller and as InvalidJSONResponse over the network layer.
    if (c.through_network_layer) o.network = network_layer();
    OAuth2 oauth(std::move(o));
    // A known value put in first, so that a failed refresh that touched the token would show.
    oauth.set_access_token("kept");
    c.expect(oauth);
    EXPECT_EQ(oauth.access_token(), "kept");  // a refused grant leaves the token alone
  }
}

TEST_F(OAuth2Test, RetryAdviceNeedsTheErrorParser) {
  // The same answer as the 503 row above, which there became advice to retry; with the parser off
  // it stays an ordinary validation error with its code.
  FaultRule busy = token_fault(503);
  busy.code = "temporarily_unavailable";
  service->add_fault(busy);
  OAuth2 oauth(options("device-1", false));
  try {
    oauth.refresh_session("r");
    ADD_FAILURE() << "no exception";
  } catch (const OAuth2NeedToRetryException&) {
    ADD_FAILURE() << "retry advised without a parser";
  } catch (const OAuth2ValidationException& e) {
    EXPECT_EQ(e.error_code(), "temporarily_unavailable");
  }
}

TEST_F(OAuth2Test, AnswersWithoutJsonAreRawBodiesOrBadResponses) {
  OAuth2 oauth(options());
  // The service does not know this token, and revoking it still succeeds with an empty body.
  oauth.set_access_token("unknown-token");
  EXPECT_EQ(oauth.revoke_token({.requires_json_response = false}), "");

  FaultRule broken;
  broken.method = "POST";
  broken.path = "/oauth2/revoke";
  broken.status = 500;
  broken.html_body = true;
  service->add_fault(broken);
  // Not requiring JSON does not let an HTML error page pass as a raw body.
  EXPECT_THROW(oauth.revoke_token({.requires_json_response = false}), BadResponseForHTML);
  // The revoke form carries no device fields.
  for (const auto& r : logged("/oauth2/revoke")) EXPECT_EQ(r.body.find("quarn_device"), std::string::npos);
}

TEST_F(OAuth2Test, TheAuthorizationUrlCarriesAFreshStateAndTheEncodedLogin) {
  OAuth2 oauth(options());
  // é is the UTF-8 bytes C3 A9 and @ is 40, so José@x ends the URL as Jos%C3%A9%40x.
  const std::string url = oauth.get_authorization_url("root_readwrite", "José@x", {{"response_type", "code"}});
  const std::string prefix = service->base_url() + "api/oauth2/authorize?";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(url.ends_with("&quarn_login=Jos%C3%A9%40x")) << url;
  const QueryPairs query = parse_url_query(url);
  ASSERT_GE(query.size(), 5u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"client_id", local_service::kDefaultClientId}));
  EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"scope", "root_readwrite"}));
  EXPECT_EQ(query[2].first, "state");
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"redirect_uri", oauth.redirect_uri()}));
  EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"response_type", "code"}));
  const std::string state = query[2].second;
  ASSERT_EQ(state.size(), OAuth2::kStatePrefix.size() + 16);
  EXPECT_TRUE(state.starts_with("quarn_csrf_token_"));
  // The cast is needed because isalnum is undefined for a negative char.
  for (char c : state.substr(OAuth2::kStatePrefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // A second URL must get another state, or one redirect could be matched to a different sign-in.
  EXPECT_NE(first_query_value(oauth.get_authorization_url(), "state"), state);

  // The service's own sign-in page takes the login as given.
  test_support::HttpsClient browser(service->ca_certificate_pem());
  auto page = browser.request("GET", url, "", {{"Authorization", ""}});
  // No automatic approval is set in this test, so the page itself comes back and not a redirect.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("José@x"), std::string::npos);
}

TEST_F(OAuth2Test, TheRedirectIsCheckedAgainstTheState) {
  OAuth2 oauth(options());
  const std::string base = oauth.redirect_uri() + "?";
  // With a matching state the first code wins over both a second code and an error in the same
  // redirect.
  EXPECT_EQ(oauth.retrieve_authorization_code(base + "state=s1&code=abc&code=def&error=access_denied", "s1"), "abc");
  struct Bad {
    std::string query;
    std::string code;
    std::string description;
  };
  // The state is checked before anything else: the second row has a code and is still refused.
  // Plus signs in the description are read as spaces, and a redirect with neither code nor error
  // gives an exception with both texts empty.
  for (const Bad& bad : std::vector<Bad>{
           {"code=abc", "invalid_state_parameter", "Unable to validate the state security token."},
           {"state=other&code=abc", "invalid_state_parameter", "Unable to validate the state security token."},
           {"state=s1&error=access_denied&error_description=The+user+said+no", "access_denied", "The user said no"},
           {"state=s1", "", ""},
       }) {
    SCOPED_TRACE(bad.query);
    try {
      oauth.retrieve_authorization_code(base + bad.query, "s1");
      ADD_FAILURE() << "no exception";
    } catch (const OAuth2ValidationException& e) {
      EXPECT_EQ(e.error_code(), bad.code);
      EXPECT_EQ(e.error_description(), bad.description);
    }
  }
  // Device codes get their own exception on this path as well, not only in token answers.
  EXPECT_THROW(oauth.retrieve_authorization_code(base + "state=s1&error=exceeded_device_limits", "s1"),
               ExceedDeviceLimitException);
  // A device refusal that the authorize page itself redirects with.
  service->set_authorize_error("unauthorized_device", "Device blocked");
  const std::string url = oauth.get_authorization_url("", "", {{"response_type", "code"}});
  test_support::HttpsClient browser(service->ca_certificate_pem());
  auto reply = browser.request("GET", url, "", {{"Authorization", ""}});
  // The state check comes first here too, so the service's error redirect must carry the state as
  // well.
  EXPECT_THROW(oauth.retrieve_authorization_code(reply.header("Location").value_or(""),
                                                 first_query_value(url, "state").value_or("")),
               UnauthorizedDeviceException);
}

TEST(CsrfStateTokenTest, DrawsEveryCharacterOfTheAlphabet) {
  std::set<char> seen;
  // 200 tokens of 16 characters give 3200 draws. With an even draw the chance of missing one of
  // the 62 is far below one in a billion.
  for (int i = 0; i < 200; ++i) {
    const std::string token = make_csrf_state_token();
    for (char c : token.substr(OAuth2::kStatePrefix.size())) seen.insert(c);
  }
  // 26 capital and 26 small letters and 10 digits.
  EXPECT_EQ(seen.size(), 62u);
}

}  // namespace
}  // namespace quarn
