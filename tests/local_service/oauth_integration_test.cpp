// OAuth2 of the loopback service over real HTTPS: the authorize page and code grant, the
// password and refresh grants with rotation, revoke, expiry and device pinning.
#include <ctime>

#include "local_service/jwt.h"
#include "local_service/util.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

using test_support::form_body;
using test_support::url_query_value;

// Helpers for the two halves of a sign-in: authorize_url and code_from cover the browser's part up
// to the code, token covers the exchange at the token endpoint, and me_status tells whether the
// access token that results is accepted. Requests that must work without a signed-in user pass an
// empty Authorization header.
class OAuthTest : public ServiceTest {
 protected:
  // The base URL ends in a slash, so paths are appended without one. It is read at each call
  // because its port belongs to the running service.
  std::string redirect_uri() const { return service->base_url() + "static/sync_redirect.html"; }

  // Sends a grant as the built-in client: callers list only the fields of the grant itself. A test
  // that needs another client or a wrong secret has to build its request by hand, as the
  // credentials are put in front here in any case.
  HttpsReply token(std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {{"client_id", kDefaultClientId}, {"client_secret", kDefaultClientSecret}});
    return client->request("POST", service->base_url() + "oauth2/token", form_body(fields),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  }

  // The extra text is appended as it stands, after the encoded fields, so it must begin with "&"
  // and already be percent-encoded, as in "&quarn_login=alice%40example.com".
  std::string authorize_url(const std::string& extra = "") const {
    return service->base_url() + "api/oauth2/authorize?" +
           form_body({{"client_id", kDefaultClientId},
                      {"scope", ""},
                      {"state", "quarn_csrf_token_abcdefghABCDEFGH"},
                      {"redirect_uri", redirect_uri()},
                      {"response_type", "code"}}) +
           extra;
  }

  // The code of the final redirect, checked against the state sent.
  std::string code_from(const HttpsReply& r) {
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value. A
    // redirect without a code gives an empty string, which callers can test for.
    EXPECT_EQ(r.status, 302) << r.body;
    auto location = r.header("Location").value_or("");
    // A search from the end that may start no later than position 0 finds the text only as a
    // prefix, so the result 0 means that the location begins with the redirect address.
    EXPECT_EQ(location.rfind(redirect_uri(), 0), 0u) << location;
    EXPECT_EQ(url_query_value(location, "state"), "quarn_csrf_token_abcdefghABCDEFGH");
    return url_query_value(location, "code").value_or("");
  }

  // The token goes into the request's own header, so the status speaks for this token and not for
  // the one the fixture's client holds.
  long me_status(const std::string& access_token) {
    return client->request("GET", api("users/me"), "", {{"Authorization", "Bearer " + access_token}}).status;
  }
};

TEST_F(OAuthTest, CodeGrantThroughTheLoginFormGivesWorkingTokens) {
  auto page = client->request("GET", authorize_url("&quarn_login=alice%40example.com"), "", {{"Authorization", ""}});
  ASSERT_EQ(page.status, 200);
  // The login travelled as alice%40example.com in the query, so finding the plain "@" here shows
  // that it was decoded before it was put into the page.
  EXPECT_NE(page.body.find("value=\"alice@example.com\""), std::string::npos) << "the login is prefilled";

  // The form carries the fields of the authorize request again next to the login and password, so
  // the POST alone says which client, redirect and state the code is for.
  auto form = [&](const std::string& password) {
    return form_body({{"client_id", kDefaultClientId},
                      {"scope", ""},
                      {"state", "quarn_csrf_token_abcdefghABCDEFGH"},
                      {"redirect_uri", redirect_uri()},
                      {"response_type", "code"},
                      {"login", "alice@example.com"},
                      {"password", password}});
  };
  auto wrong = client->request("POST", service->base_url() + "api/oauth2/authorize", form("nope"),
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
  // A wrong password is no HTTP error: the answer is a page with a message, and no redirect takes
  // place.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Invalid login credentials"), std::string::npos);

  auto approved = client->request("POST", service->base_url() + "api/oauth2/authorize", form("alice-pw"),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  std::string code = code_from(approved);
  ASSERT_FALSE(code.empty());

  // The redirect address is repeated in the exchange and has to be the one the code was issued
  // for; ACodeIsExchangedOnlyWithItsRedirectAndItsClient covers the refusals.
  auto grant = token({{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", redirect_uri()},
                      {"quarn_device_id", "device-1"},
                      {"quarn_device_name", "host.example"}});
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(grant.header("Content-Type"), "application/json");
  auto body = grant.json();
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_EQ(body["expires_in"], 3600);
  ASSERT_TRUE(body["refresh_token"].is_string());
  EXPECT_EQ(me_status(body["access_token"]), 200);

  // The code and redirect are those of the exchange that just succeeded, so what is left to refuse
  // is the second use.
  auto again = token({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri()}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant") << "a code is good for one exchange";
}

TEST_F(OAuthTest, AutoApprovalAndScriptedAuthorizeErrorsRedirectWithTheState) {
  // With automatic approval the GET itself is answered by the redirect with a code, and no login
  // form has to be posted.
  service->auto_approve("alice@example.com");
  EXPECT_FALSE(code_from(client->request("GET", authorize_url(), "", {{"Authorization", ""}})).empty());

  // Automatic approval is still switched on, so this also shows that the scripted error goes
  // before it.
  service->set_authorize_error("unauthorized_device", "Device blocked");
  auto r = client->request("GET", authorize_url(), "", {{"Authorization", ""}});
  ASSERT_EQ(r.status, 302);
  auto location = r.header("Location").value_or("");
  EXPECT_EQ(url_query_value(location, "error"), "unauthorized_device");
  EXPECT_EQ(url_query_value(location, "state"), "quarn_csrf_token_abcdefghABCDEFGH");

  // The address is percent-encoded by hand, as this query is not built by form_body. The refusal
  // is a direct 400, because an error sent by redirect would go to the very address that is not
  // accepted.
  auto foreign = client->request("GET",
                                 service->base_url() + "api/oauth2/authorize?client_id=" + kDefaultClientId +
                                     "&redirect_uri=https%3A%2F%2Fevil.example%2Fcatch&response_type=code&state=x",
                                 "", {{"Authorization", ""}});
  EXPECT_EQ(foreign.status, 400) << "an unregistered redirect never receives a code";
}

TEST_F(OAuthTest, RefreshTokensRotateAndAReusedOneIsRefused) {
  auto first = token({{"grant_type", "password"}, {"username", "alice@example.com"}, {"password", "alice-pw"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string refresh1 = first.json()["refresh_token"];

  // A refresh answers with a new refresh token and uses up the one presented, so a client has to
  // store the new one each time.
  auto second = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh1}});
  ASSERT_EQ(second.status, 200) << second.body;
  std::string refresh2 = second.json()["refresh_token"];
  EXPECT_NE(refresh2, refresh1);
  EXPECT_EQ(me_status(second.json()["access_token"]), 200);

  auto reused = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh1}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json()["error"], "invalid_grant");

  // The successor is tried after the old token was refused, which shows that presenting a spent
  // token does not end the grant that grew out of it.
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh2}}).status, 200);

  auto bad_password = token({{"grant_type", "password"}, {"username", "alice@example.com"}, {"password", "x"}});
  EXPECT_EQ(bad_password.json()["error"], "invalid_grant");
  // Built by hand because token() would send the right secret. A client that fails its own check
  // hears invalid_client, where a bad password or token gives invalid_grant.
  auto bad_client = client->request(
      "POST", service->base_url() + "oauth2/token",
      form_body({{"client_id", kDefaultClientId}, {"client_secret", "wrong"}, {"grant_type", "client_credentials"}}),
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(bad_client.json()["error"], "invalid_client");
}

TEST_F(OAuthTest, RevokedAndExpiredTokensAnswer401WithWwwAuthenticate) {
  EXPECT_EQ(me_status(tokens.access_token), 200);
  // The service is told to treat the token as expired, which spares the test the hour that a token
  // lives.
  service->expire_access_token(tokens.access_token);
  // This request names no header of its own, so it goes out with the client's bearer token, the
  // one that has just expired.
  auto expired = client->request("GET", api("users/me"));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.header("WWW-Authenticate").value_or("").find("Bearer"), std::string::npos);
  EXPECT_NE(expired.header("WWW-Authenticate").value_or("").find("expired"), std::string::npos);

  // A new pair is needed here, as the fixture's access token is already refused for its expiry and
  // could not show the effect of revoking.
  auto fresh = service->issue_tokens("alice@example.com");
  auto revoke = client->request("POST", service->base_url() + "oauth2/revoke",
                                form_body({{"client_id", kDefaultClientId},
                                           {"client_secret", kDefaultClientSecret},
                                           {"token", fresh.access_token}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(me_status(fresh.access_token), 401);
  auto refresh = token({{"grant_type", "refresh_token"}, {"refresh_token", fresh.refresh_token}});
  EXPECT_EQ(refresh.json()["error"], "invalid_grant") << "revoking the access token revokes its refresh token";

  auto missing = client->request("GET", api("users/me"), "", {{"Authorization", ""}});
  EXPECT_EQ(missing.status, 401);
  EXPECT_TRUE(missing.header("WWW-Authenticate").has_value());
}

TEST_F(OAuthTest, DevicePinningRefusesMissingUnsupportedAndSurplusDevices) {
  // The last argument is the number of devices the user may pin: one here, which laptop takes
  // below, so that desktop is one too many.
  service->set_device_pinning("alice@example.com", true, 1);
  // Returns "ok" or the error of the answer. Without a device the field is left out altogether,
  // which is a different case from sending the id "0".
  auto grant = [&](std::optional<std::string> device) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"grant_type", "password"}, {"username", "alice@example.com"}, {"password", "alice-pw"}};
    if (device) f.emplace_back("quarn_device_id", *device);
    auto r = token(f);
    return r.status == 200 ? std::string("ok") : r.json()["error"].get<std::string>();
  };
  EXPECT_EQ(grant(std::nullopt), "missing_device_id");
  EXPECT_EQ(grant("0"), "unsupported_device_pinning_runtime");
  EXPECT_EQ(grant("laptop"), "ok");
  EXPECT_EQ(grant("laptop"), "ok") << "a pinned device signs in again";
  EXPECT_EQ(grant("desktop"), "exceeded_device_limits");
  // The order matters: laptop has signed in twice by now, so the changed answer comes from the
  // block. It is also told apart from the full device list, which gave desktop another error.
  service->state().accounts().block_device(alice, "laptop");
  EXPECT_EQ(grant("laptop"), "unauthorized_device");
}

// This grant proves only who the application is, so no login is sent, and the answer holds no
// refresh token.
TEST_F(OAuthTest, ClientCredentialsTokenReadsTheApplicationSettings) {
  auto r = token({{"grant_type", "client_credentials"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().contains("refresh_token"));
  auto settings = client->request("GET", api("apps/me/settings"), "",
                                  {{"Authorization", "Bearer " + r.json()["access_token"].get<std::string>()}});
  ASSERT_EQ(settings.status, 200) << settings.body;
  auto defaults = settings.json()["client_settings_v1"]["default"];
  EXPECT_TRUE(defaults["jwt_key_kid"].is_string());
  // The key comes encrypted; the passphrase that opens it is another field of the same settings,
  // which the assertion tests below read along with it.
  EXPECT_NE(defaults["jwt_private_key"].get<std::string>().find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(defaults["jwt_assertion"]["quarn_sub_type"], "enterprise");

  // The application token names no user: it owns no items and reads no feed.
  HttpsClient::Headers app = {{"Authorization", "Bearer " + r.json()["access_token"].get<std::string>()}};
  // The token itself is valid, as the settings request above showed, so these requests answer 404
  // for lack of a user and not 401.
  EXPECT_EQ(client->request("OPTIONS", api("files/content"), R"({"parent":{"id":"0"},"name":"x"})", app).status, 404);
  EXPECT_EQ(client->request("GET", api("events?stream_position=now&limit=0"), "", app).status, 404);
  EXPECT_EQ(client->request("GET", api("folders/0/items"), "", app).status, 404);
}

TEST_F(OAuthTest, JwtAssertionSignedWithTheSettingsKeySignsInTheServiceAccount) {
  auto app = token({{"grant_type", "client_credentials"}}).json()["access_token"].get<std::string>();
  auto settings = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}}).json();
  auto key = settings["client_settings_v1"]["default"];
  // The argument is in seconds from the moment of the call, so claims(60) is good for a minute and
  // claims(-10) ran out ten seconds ago. The subject and its type are copied from the settings, so
  // the assertion asks for the account they name.
  auto claims = [&](std::int64_t expires_in) {
    return json{{"iss", kDefaultClientId},
                {"sub", key["jwt_assertion"]["sub"]},
                {"quarn_sub_type", key["jwt_assertion"]["quarn_sub_type"]},
                {"aud", service->base_url() + "oauth2/token"},
                {"jti", "unique-id-1234567890"},
                {"exp", static_cast<std::int64_t>(std::time(nullptr)) + expires_in}};
  };
  auto exchange = [&](const std::string& assertion) {
    return token({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
  };
  std::string kid = key["jwt_key_kid"], pem = key["jwt_private_key"], passphrase = key["jwt_private_key_passphrase"];

  auto granted = exchange(sign_assertion(claims(60), kid, pem, passphrase));
  ASSERT_EQ(granted.status, 200) << granted.body;
  std::string access = granted.json()["access_token"];
  auto me = client->request("GET", api("users/me"), "", {{"Authorization", "Bearer " + access}}).json();
  EXPECT_NE(me["login"].get<std::string>().find("AutomationUser_"), std::string::npos);

  // Each refused assertion differs from the granted one in a single point: the expiry, then the
  // key id, then one character of the signature. The key and the other claims stay the same.
  EXPECT_EQ(exchange(sign_assertion(claims(-10), kid, pem, passphrase)).json()["error"], "invalid_grant");
  EXPECT_EQ(exchange(sign_assertion(claims(60), "other-kid", pem, passphrase)).json()["error"], "invalid_grant");
  std::string forged = sign_assertion(claims(60), kid, pem, passphrase);
  // A character well inside the signature: the last one may carry only padding bits.
  char& inside = forged[forged.size() - 10];
  // Swapping A and B always changes the character and keeps it within the base64url alphabet, so
  // the text still decodes and it is the signature check that has to refuse it.
  inside = inside == 'A' ? 'B' : 'A';
  EXPECT_EQ(exchange(forged).json()["error"], "invalid_grant");

  // The log uploader's two uploads answer with their place.
  client->set_bearer(access);
  // The upload goes through the fixture's client, which now carries the service account's token,
  // so "0" is the root folder of that account and not alice's.
  json archive = upload_file("0", "U-abc_20240305.zip", "zip bytes");
  EXPECT_EQ(archive["type"], "file");
  EXPECT_EQ(archive["parent"]["id"], "0");
  EXPECT_EQ(archive["path_collection"]["entries"][0]["id"], "0");
}

TEST_F(OAuthTest, PingAndRedirectPageAnswerWithoutToken) {
  EXPECT_EQ(client->request("HEAD", service->base_url() + "ping", "", {{"Authorization", ""}}).status, 200);
  EXPECT_EQ(client->request("GET", redirect_uri(), "", {{"Authorization", ""}}).status, 200);
}

TEST_F(OAuthTest, AuthorizeRedirectsOnlyToThisServicesPageAndOnlyForKnownClients) {
  // Approval without a form makes the status tell the whole outcome: 302 for a redirect that is
  // accepted, 400 for one that is not.
  service->auto_approve("alice@example.com");
  const std::string port = std::to_string(service->port());
  auto page_for = [&](const std::string& client_id, const std::string& redirect) {
    return client->request("GET",
                           service->base_url() + "api/oauth2/authorize?" +
                               form_body({{"client_id", client_id},
                                          {"scope", ""},
                                          {"state", "quarn_csrf_token_abcdefghABCDEFGH"},
                                          {"redirect_uri", redirect},
                                          {"response_type", "code"}}),
                           "", {{"Authorization", ""}});
  };
  struct Case {
    std::string redirect;
    long status;
  };
  // Scheme, host, port and path must all fit. The address with ".evil" at its end would pass a
  // mere prefix test, and the one with "/other" in front of the path would pass a test of the
  // path's ending.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + port + "/static/sync_redirect.html", 302},
      {"https://localhost:" + port + "/static/sync_redirect.html", 302},
      {"https://evil.example/static/sync_redirect.html", 400},             // another host
      {"https://evil.example:" + port + "/static/sync_redirect.html", 400},  // another host, same port
      {"https://127.0.0.1:1/static/sync_redirect.html", 400},              // another port
      {"http://127.0.0.1:" + port + "/static/sync_redirect.html", 400},    // not https
      {"https://127.0.0.1:" + port + "/static/sync_redirect.html.evil", 400},
      {"https://127.0.0.1:" + port + "/other/static/sync_redirect.html", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    auto r = page_for(kDefaultClientId, c.redirect);
    EXPECT_EQ(r.status, c.status) << c.redirect;
    if (c.status != 302) {
      // A refused request must not carry a Location at all, or the browser would be sent on with
      // whatever the address held.
      EXPECT_FALSE(r.header("Location").has_value()) << c.redirect;
      continue;
    }
    // The final redirect lands on a page of this service that the embedded browser can show.
    auto landing = client->request("GET", r.header("Location").value_or(""), "", {{"Authorization", ""}});
    EXPECT_EQ(landing.status, 200) << c.redirect;
    EXPECT_NE(landing.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  }
  // The redirect is the accepted one, so the 400 is due to the client id alone.
  EXPECT_EQ(page_for("unknown-client", redirect_uri()).status, 400);
  // A client added while the service runs (or in an earlier run) is as good as the built-in one.
  service->state().accounts().add_client("later-client", "later-secret");
  EXPECT_EQ(page_for("later-client", redirect_uri()).status, 302);
}

// A native client's browser sign-in may name a loopback address of its own (any port but the
// service's), for the desktop client only.
TEST_F(OAuthTest, TheDesktopClientMayRedirectToALoopbackAddressOfItsOwn) {
  service->auto_approve("alice@example.com");
  // The second client is registered, so its refusal below comes from the redirect address and not
  // from an unknown id.
  service->state().accounts().add_client("other-client", "other-secret");
  const std::string port = std::to_string(service->port());
  auto page_for = [&](const std::string& client_id, const std::string& redirect) {
    return client->request("GET",
                           service->base_url() + "api/oauth2/authorize?" +
                               form_body({{"client_id", client_id},
                                          {"state", "quarn_csrf_token_abcdefghABCDEFGH"},
                                          {"redirect_uri", redirect},
                                          {"response_type", "code"}}),
                           "", {{"Authorization", ""}});
  };
  struct Case {
    std::string client_id, redirect;
    long status;
  };
  const std::vector<Case> cases = {
      {kDefaultClientId, "http://127.0.0.1:40123/redirect", 302},
      {kDefaultClientId, "http://[::1]:40123/redirect", 302},
      {kDefaultClientId, "http://127.0.0.1:65535/a/b", 302},
      {"other-client", "http://127.0.0.1:40123/redirect", 400},
      {kDefaultClientId, "http://127.0.0.1:" + port + "/redirect", 400},  // the service's own port
      {kDefaultClientId, "http://localhost:40123/redirect", 400},
      {kDefaultClientId, "http://127.0.0.1:40123/redirect#x", 400},
      {kDefaultClientId, "http://127.0.0.1:0/redirect", 400},
      {kDefaultClientId, "http://127.0.0.1:65536/redirect", 400},
      {kDefaultClientId, "http://127.0.0.1/redirect", 400},
      {kDefaultClientId, "http://user@127.0.0.1:40123/redirect", 400},
  };
  for (const auto& c : cases) {
    auto r = page_for(c.client_id, c.redirect);
    EXPECT_EQ(r.status, c.status) << c.client_id << " " << c.redirect;
    if (c.status == 302) {
      // The path of the client's address is kept whole and the code follows as the first query
      // field. The location is only read and not requested, so nothing has to listen on these
      // ports.
      EXPECT_TRUE(r.header("Location").value_or("").starts_with(c.redirect + "?code=")) << c.redirect;
    }
  }
}

TEST_F(OAuthTest, DenyingAccessRedirectsWithAccessDenied) {
  // A login with a non-ASCII letter arrives percent-encoded as UTF-8 and is shown as it is.
  auto page = client->request("GET", authorize_url("&quarn_login=z%C3%B6e%40example.com"), "", {{"Authorization", ""}});
  ASSERT_EQ(page.status, 200);
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the "e" of the login would be read as part of \xb6.
  EXPECT_NE(page.body.find("value=\"z\xc3\xb6" "e@example.com\""), std::string::npos) << page.body;
  // The scripted sign-in fills in these fields and clicks the first submit button.
  EXPECT_NE(page.body.find("name=\"login\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  // The offsets in the page's text give the order of the buttons, so the sign-in button has to be
  // written before the one that denies, or a scripted click on the first button would refuse
  // access.
  EXPECT_LT(page.body.find("type=\"submit\" name=\"login_submit\""), page.body.find("name=\"deny\""));

  // Login and password are empty: denying needs no credentials and is answered by a redirect, not
  // by the login page with an error.
  auto denied = client->request("POST", service->base_url() + "api/oauth2/authorize",
                                form_body({{"client_id", kDefaultClientId},
                                           {"scope", ""},
                                           {"state", "quarn_csrf_token_abcdefghABCDEFGH"},
                                           {"redirect_uri", redirect_uri()},
                                           {"response_type", "code"},
                                           {"login", ""},
                                           {"password", ""},
                                           {"deny", "1"}}),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(denied.status, 302);
  auto location = denied.header("Location").value_or("");
  EXPECT_EQ(location.rfind(redirect_uri() + "?", 0), 0u) << location;
  EXPECT_EQ(url_query_value(location, "error"), "access_denied");
  EXPECT_FALSE(url_query_value(location, "error_description").value_or("").empty());
  EXPECT_EQ(url_query_value(location, "state"), "quarn_csrf_token_abcdefghABCDEFGH");
  // The client learns of the refusal from the error and its own state; the same redirect must not
  // hand it a code as well.
  EXPECT_FALSE(url_query_value(location, "code").has_value());
}

TEST_F(OAuthTest, ACodeIsExchangedOnlyWithItsRedirectAndItsClient) {
  service->auto_approve("alice@example.com");
  service->state().accounts().add_client("other-app", "other-secret");
  // Each attempt below gets a code of its own. With a shared one, a later refusal could come from
  // the code being used up and would prove nothing about the redirect or the client.
  auto fresh_code = [&] { return code_from(client->request("GET", authorize_url(), "", {{"Authorization", ""}})); };

  std::string code = fresh_code();
  EXPECT_EQ(token({{"grant_type", "authorization_code"}, {"code", code}}).json()["error"], "invalid_grant")
      << "the redirect of the authorize request is required";
  code = fresh_code();
  EXPECT_EQ(token({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri() + "x"}})
                .json()["error"],
            "invalid_grant");
  code = fresh_code();
  // The code, its redirect and this client's secret are all valid, so only the mismatch between
  // code and client is left to refuse.
  auto other = client->request("POST", service->base_url() + "oauth2/token",
                               form_body({{"client_id", "other-app"},
                                          {"client_secret", "other-secret"},
                                          {"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", redirect_uri()}}),
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(other.json()["error"], "invalid_grant") << "a code belongs to the client that asked for it";

  // The counterpart to the refusals: a code obtained in the same way works once the redirect and
  // client are right.
  auto granted = token({{"grant_type", "authorization_code"}, {"code", fresh_code()}, {"redirect_uri", redirect_uri()}});
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.header("Cache-Control"), "no-store") << "token answers are never cached";
}

TEST_F(OAuthTest, TokenRequestsWithoutOrWithAnUnknownGrantType) {
  // With no fields of its own the request still carries valid client credentials, so the answer is
  // about the missing grant type and not about the client.
  auto missing = token({});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.json()["error"], "invalid_request");
  EXPECT_FALSE(missing.json()["error_description"].get<std::string>().empty());
  // A grant type that is named but not served has its own error, apart from the invalid_request
  // for a missing one.
  EXPECT_EQ(token({{"grant_type", "implicit"}}).json()["error"], "unsupported_grant_type");
}

TEST_F(OAuthTest, RevokeAcceptsAnyTokenButRevokesOnlyTheCallersOwn) {
  service->state().accounts().add_client("other-app", "other-secret");
  auto revoke = [&](const std::string& client_id, const std::string& secret, const std::string& token_text) {
    return client->request("POST", service->base_url() + "oauth2/revoke",
                           form_body({{"client_id", client_id}, {"client_secret", secret}, {"token", token_text}}),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  };
  // An unknown token is answered like a successful revoke, and so is another client's token in the
  // next check. The status therefore does not tell whether anything was revoked, which is why the
  // token is tried afterwards.
  EXPECT_EQ(revoke(kDefaultClientId, kDefaultClientSecret, "no-such-token").status, 200);
  EXPECT_EQ(revoke("other-app", "other-secret", tokens.access_token).status, 200);
  EXPECT_EQ(me_status(tokens.access_token), 200) << "another client cannot revoke this client's token";

  // Revoking the refresh token ends the access token of the same grant.
  EXPECT_EQ(revoke(kDefaultClientId, kDefaultClientSecret, tokens.refresh_token).status, 200);
  EXPECT_EQ(me_status(tokens.access_token), 401);
  // The token is already dead, yet a wrong secret is not answered with the 200 that any token
  // gets: the client is checked in any case.
  EXPECT_EQ(revoke(kDefaultClientId, "wrong", tokens.access_token).json()["error"], "invalid_client");
}

TEST_F(OAuthTest, RefreshFromABlockedDeviceIsRefused) {
  // A limit of zero does not shut every device out: the sign-in from laptop below succeeds and the
  // device is pinned.
  service->set_device_pinning("alice@example.com", true, 0);
  auto first = token({{"grant_type", "password"},
                      {"username", "alice@example.com"},
                      {"password", "alice-pw"},
                      {"quarn_device_id", "laptop"},
                      {"quarn_device_name", "laptop.example"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(service->state().accounts().pinned_devices(alice), std::vector<std::string>{"laptop"});
  service->state().accounts().block_device(alice, "laptop");
  // The refresh token is unused and was valid when issued, so the refusal shows that the device is
  // checked again at a refresh and not only at sign-in.
  auto refreshed = token({{"grant_type", "refresh_token"},
                          {"refresh_token", first.json()["refresh_token"].get<std::string>()},
                          {"quarn_device_id", "laptop"},
                          {"quarn_device_name", "laptop.example"}});
  EXPECT_EQ(refreshed.json()["error"], "unauthorized_device");

  service->auto_approve("alice@example.com");
  std::string code = code_from(client->request("GET", authorize_url(), "", {{"Authorization", ""}}));
  // The code grant checks the device too: the id "0" is refused here as it is in the password
  // grant.
  auto exchanged = token({{"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", redirect_uri()},
                          {"quarn_device_id", "0"},
                          {"quarn_device_name", "NotAvailable"}});
  EXPECT_EQ(exchanged.json()["error"], "unsupported_device_pinning_runtime");
}

TEST_F(OAuthTest, JwtAssertionAudienceSubjectAndShapeAreChecked) {
  auto app = token({{"grant_type", "client_credentials"}}).json()["access_token"].get<std::string>();
  auto key = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}})
                 .json()["client_settings_v1"]["default"];
  std::string kid = key["jwt_key_kid"], pem = key["jwt_private_key"], passphrase = key["jwt_private_key_passphrase"];
  const std::string port = std::to_string(service->port());
  // The audience is passed as JSON because the cases below try a string, an array and a number in
  // its place.
  auto claims = [&](json aud) {
    return json{{"iss", kDefaultClientId},
                {"sub", key["jwt_assertion"]["sub"]},
                {"quarn_sub_type", key["jwt_assertion"]["quarn_sub_type"]},
                {"aud", std::move(aud)},
                {"jti", "unique-id-1234567890"},
                {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 60}};
  };
  // Gives "ok", the error of the answer, or the status as text when the answer names no error, so
  // that a mismatch shows what came back.
  auto outcome = [&](const std::string& assertion) {
    auto r = token({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
    return r.status == 200 ? std::string("ok") : r.json().value("error", "status " + std::to_string(r.status));
  };
  // Every assertion made through this helper has a valid signature and key id, so a refusal is due
  // to the claims themselves.
  auto signed_with = [&](const json& c) { return sign_assertion(c, kid, pem, passphrase); };

  EXPECT_EQ(outcome(signed_with(claims("https://localhost:" + port + "/oauth2/token"))), "ok");
  // In an array it is enough that one entry names the token endpoint; the foreign address beside
  // it does no harm.
  EXPECT_EQ(outcome(signed_with(claims(json::array({"https://elsewhere/", service->base_url() + "oauth2/token"})))),
            "ok");
  EXPECT_EQ(outcome(signed_with(claims("https://elsewhere.example/oauth2/token"))), "invalid_grant");
  // The host and port are right here and only the path differs, so the audience has to be the
  // token endpoint itself and not just some address of the service.
  EXPECT_EQ(outcome(signed_with(claims(service->base_url() + "oauth2/revoke"))), "invalid_grant");
  EXPECT_EQ(outcome(signed_with(claims(42))), "invalid_grant");
  json no_subject = claims(service->base_url() + "oauth2/token");
  no_subject.erase("sub");
  EXPECT_EQ(outcome(signed_with(no_subject)), "invalid_grant");
  json other_issuer = claims(service->base_url() + "oauth2/token");
  other_issuer["iss"] = "another-client";
  EXPECT_EQ(outcome(signed_with(other_issuer)), "invalid_grant") << "the issuer is the client presenting it";
  // The issuer may be left out, but if it is there it has to match the client: the assertion
  // without one is granted, the one above with another client's id is refused.
  json no_issuer = claims(service->base_url() + "oauth2/token");
  no_issuer.erase("iss");
  EXPECT_EQ(outcome(signed_with(no_issuer)), "ok");
  json unknown_enterprise = claims(service->base_url() + "oauth2/token");
  unknown_enterprise["sub"] = "999999999";
  EXPECT_EQ(outcome(signed_with(unknown_enterprise)), "invalid_grant");
  // No text, two parts, four parts, and three parts whose header decodes to a JSON array instead
  // of an object. Each must end in an ordinary invalid_grant answer, not in a failure of the
  // service while it reads the text.
  for (const std::string& malformed : {std::string(""), std::string("a.b"), std::string("a.b.c.d"),
                                       base64url_encode("[1]") + "." + base64url_encode("{}") + ".x"}) {
    EXPECT_EQ(outcome(malformed), "invalid_grant") << malformed;
  }
}

}  // namespace
}  // namespace quarn::local_service::testing
