// The loopback service's data folder: a restart keeps users, tokens, items, contents, events and
// its TLS identity.
#include <ctime>

#include "local_service/jwt.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

class PersistenceTest : public ServiceTest {
 protected:
  void SetUp() override {
    auto options = quick_options();
    options.data_dir = folder.path() / "data";
    start_service(options);
  }
  void restart() {
    client.reset();
    service->stop();
    service.reset();
    auto options = quick_options();
    options.data_dir = folder.path() / "data";
    start_service(options);
  }
  HttpsReply token(std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {{"client_id", kDefaultClientId}, {"client_secret", kDefaultClientSecret}});
    return client->request("POST", service->base_url() + "oauth2/token", test_support::form_body(fields),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  }
  test_support::TempDir folder;
};

TEST_F(PersistenceTest, RestartKeepsEverything) {
  std::string ca = service->ca_certificate_pem();
  std::string docs = make_folder("0", "Docs");
  json file = upload_file(docs, "a.txt", "kept content");
  auto page = get("events?stream_position=0&stream_type=sync&limit=200").json();
  std::string position = page["next_stream_position"];
  TokenGrant old_tokens = tokens;
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "data" / "ca.pem"));
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "data" / "control.key"));

  restart();

  EXPECT_EQ(service->ca_certificate_pem(), ca) << "clients keep trusting the same CA";
  client->set_bearer(old_tokens.access_token);
  auto listing = get("folders/" + docs + "/items?fields=name,sha1");
  ASSERT_EQ(listing.status, 200) << "tokens survive: " << listing.body;
  EXPECT_EQ(listing.json()["entries"][0]["sha1"], file["sha1"]);
  EXPECT_EQ(client->request("GET", api("files/" + file["id"].get<std::string>() + "/content")).body, "kept content");
  EXPECT_EQ(get("events?stream_position=" + position + "&stream_type=sync&limit=200").json()["chunk_size"], 0)
      << "the old position is still the end";
  std::string next = make_folder("0", "After");
  auto after = get("events?stream_position=" + position + "&stream_type=sync&limit=200").json();
  ASSERT_EQ(after["chunk_size"], 1);
  EXPECT_EQ(after["entries"][0]["source"]["id"], next);
  EXPECT_GT(std::stoll(next), std::stoll(file["id"].get<std::string>())) << "ids keep growing";
  EXPECT_EQ(service->issue_tokens("alice@example.com").access_token.size(), 32u);
}

TEST_F(PersistenceTest, LogUploaderKeyStillSignsInAfterARestart) {
  std::string app = token({{"grant_type", "client_credentials"}}).json()["access_token"];
  auto settings = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}}).json();
  auto key = settings["client_settings_v1"]["default"];

  restart();

  // The uploader signs with the key it was handed before; it need not read the settings again.
  json claims = {{"iss", kDefaultClientId},
                 {"sub", key["jwt_assertion"]["sub"]},
                 {"quarn_sub_type", key["jwt_assertion"]["quarn_sub_type"]},
                 {"aud", service->base_url() + "oauth2/token"},
                 {"jti", "unique-id-after-restart"},
                 {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 60}};
  auto granted = token({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                        {"assertion", sign_assertion(claims, key["jwt_key_kid"], key["jwt_private_key"],
                                                     key["jwt_private_key_passphrase"])}});
  EXPECT_EQ(granted.status, 200) << granted.body;
  app = token({{"grant_type", "client_credentials"}}).json()["access_token"];
  auto again = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + app}}).json();
  EXPECT_EQ(again["client_settings_v1"]["default"]["jwt_key_kid"], key["jwt_key_kid"]) << "the key is kept";
}

TEST_F(PersistenceTest, RotatedRefreshTokensPinnedDevicesAndAddedClientsOutliveARestart) {
  service->state().add_client("other-app", "other-secret");
  service->set_device_pinning("alice@example.com", true, 1);
  auto first = token({{"grant_type", "password"},
                      {"username", "alice@example.com"},
                      {"password", "alice-pw"},
                      {"quarn_device_id", "laptop"}});
  ASSERT_EQ(first.status, 200) << first.body;
  std::string used = first.json()["refresh_token"];
  auto second = token({{"grant_type", "refresh_token"}, {"refresh_token", used}, {"quarn_device_id", "laptop"}});
  ASSERT_EQ(second.status, 200) << second.body;
  std::string current = second.json()["refresh_token"];

  restart();

  auto reused = token({{"grant_type", "refresh_token"}, {"refresh_token", used}, {"quarn_device_id", "laptop"}});
  EXPECT_EQ(reused.json()["error"], "invalid_grant") << "a used refresh token stays used";
  EXPECT_EQ(token({{"grant_type", "password"},
                   {"username", "alice@example.com"},
                   {"password", "alice-pw"},
                   {"quarn_device_id", "desktop"}})
                .json()["error"],
            "exceeded_device_limits")
      << "the pinned device still counts";
  EXPECT_EQ(
      token({{"grant_type", "refresh_token"}, {"refresh_token", current}, {"quarn_device_id", "laptop"}}).status, 200);

  service->auto_approve("alice@example.com");
  auto page = client->request("GET",
                              service->base_url() + "api/oauth2/authorize?" +
                                  test_support::form_body({{"client_id", "other-app"},
                                                           {"scope", ""},
                                                           {"state", "quarn_csrf_token_0123456789abcdef"},
                                                           {"redirect_uri", service->base_url() + "static/sync_redirect.html"},
                                                           {"response_type", "code"}}),
                              "", {{"Authorization", ""}});
  EXPECT_EQ(page.status, 302) << "the added client is still known: " << page.body;
}

TEST_F(PersistenceTest, LostServerCertificateIsMadeAgainUnderTheSameAuthority) {
  std::string ca = service->ca_certificate_pem();
  std::string old_server = read_file(folder.path() / "data" / "server.pem");
  client.reset();
  service->stop();
  std::filesystem::remove(folder.path() / "data" / "server.pem");
  std::filesystem::remove(folder.path() / "data" / "server-key.pem");

  restart();

  EXPECT_EQ(service->ca_certificate_pem(), ca);
  EXPECT_NE(read_file(folder.path() / "data" / "server.pem"), old_server);
  HttpsClient trusting_the_old_ca(ca);
  auto me = trusting_the_old_ca.request("GET", api("users/me"), "", {{"Authorization", "Bearer " + tokens.access_token}});
  EXPECT_EQ(me.status, 200) << me.error;
}

}  // namespace
}  // namespace quarn::local_service::testing
