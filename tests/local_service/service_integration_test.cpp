// The loopback service as a whole over real HTTPS: as many connections at once as the client's
// pools keep (long polls held on each), the client's User-Agent counted or required, and the
// application settings with their per-client override blocks.
#include <future>
#include <thread>

#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

constexpr const char* kClientAgent = "Quarn Sync/4.1.2;Linux/6.1.0-28-amd64;x86_64/64bit";

TEST(ClientUserAgent, TheClientsFormAndNothingElse) {
  struct Case {
    const char* agent;
    bool accepted;
  };
  const Case cases[] = {
      {kClientAgent, true},
      {"Quarn Sync/0.1.0-dev;Windows/10;Intel64 Family 6 Model 158 Stepping 10, GenuineIntel/64bit", true},
      {"Quarn Sync/4.1.2;Linux/6.1;/32bit", true},  // no processor identification
      {"", false},
      {"curl/7.88.1", false},
      {"Quarn Sync;Linux/6.1;x86_64/64bit", false},           // no version
      {"Quarn Sync/;Linux/6.1;x86_64/64bit", false},          // empty version
      {"Quarn Syncer/4.1.2;Linux/6.1;x86_64/64bit", false},   // another product
      {"Quarn Sync/4.1.2;Linux;x86_64/64bit", false},         // no OS release
      {"Quarn Sync/4.1.2;/6.1;x86_64/64bit", false},          // no OS name
      {"Quarn Sync/4.1.2;Linux/6.1;x86_64/16bit", false},     // no such architecture
      {"Quarn Sync/4.1.2;Linux/6.1;x86_64", false},           // no architecture
      {"Quarn Sync/4.1.2;Linux/6.1;x86_64/64bit;extra", false},
      {"Quarn Sync/4.1.2/x;Linux/6.1;x86_64/64bit", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_client_user_agent(c.agent, "Quarn Sync"), c.accepted) << "\"" << c.agent << "\"";
  }
}

class WholeServiceTest : public LongPollTest {
 protected:
  HttpsReply control(const std::string& action, const json& args) {
    return client->request("POST", service->base_url() + "_control/" + action, args.dump(),
                           {{"X-Quarn-Control-Key", service->control_key()}});
  }

  std::string application_token() {
    auto r = client->request("POST", service->base_url() + "oauth2/token",
                             test_support::form_body({{"grant_type", "client_credentials"},
                                                      {"client_id", kDefaultClientId},
                                                      {"client_secret", kDefaultClientSecret}}),
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["access_token"];
  }

  json settings() {
    auto r = client->request("GET", api("apps/me/settings"), "", {{"Authorization", "Bearer " + application_token()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["client_settings_v1"];
  }
};

TEST_F(WholeServiceTest, ServesAsManyConnectionsAtOnceAsTheClientsPoolsKeep) {
  // The client keeps up to 38 connections; here every one holds a long poll while one more
  // connection is still answered at once.
  constexpr int kConnections = 38;
  service->set_reconnect_after(std::chrono::seconds(60));
  const std::string poll = poll_url("subscribe", now_position());

  std::vector<std::future<HttpsReply>> polls;
  for (int i = 0; i < kConnections; ++i) polls.push_back(start_poll(poll, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_for_waiting(kConnections)) << service->waiting_long_polls() << " polls held";

  HttpsClient another(service->ca_certificate_pem());
  another.set_bearer(tokens.access_token);
  auto me = another.request("GET", api("users/me"));
  EXPECT_EQ(me.status, 200) << me.error;
  auto during = service->counters();
  EXPECT_GE(during.open_connections, static_cast<std::uint64_t>(kConnections + 1));
  EXPECT_GE(during.peak_connections, during.open_connections);

  make_folder("0", "wakes every poll");
  for (auto& p : polls) {
    EXPECT_EQ(message_of(p.get()), "new_change");
  }
  EXPECT_GE(service->counters().peak_connections, static_cast<std::uint64_t>(kConnections + 1));
}

TEST_F(WholeServiceTest, CountsRequestsThatDoNotNameTheClient) {
  const auto before = service->counters().bad_user_agents;
  EXPECT_EQ(get("users/me").status, 200) << "counted, not refused, by default";
  EXPECT_EQ(client->request("GET", api("users/me"), "", {{"User-Agent", kClientAgent}}).status, 200);
  EXPECT_EQ(control("counters", json::object()).status, 200) << "control requests are not the client's";
  EXPECT_EQ(service->counters().bad_user_agents, before + 1);
}

TEST_F(WholeServiceTest, RequiredUserAgentRefusesEveryOtherRequest) {
  auto options = quick_options();
  options.require_user_agent = true;
  service.reset();
  start_service(options);

  auto refused = get("users/me");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["code"], "bad_request");
  EXPECT_EQ(client->request("HEAD", service->base_url() + "ping", "", {{"User-Agent", "curl/8"}}).status, 400);

  auto me = client->request("GET", api("users/me"), "", {{"User-Agent", kClientAgent}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(control("counters", json::object()).status, 200) << "control requests are exempt";

  auto logged = service->requests();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front().status, 400u) << "the refusal is in the request log";
}

TEST_F(WholeServiceTest, SettingsCarryOverrideBlocksPerClient) {
  auto initial = settings();
  ASSERT_TRUE(initial.contains("default"));
  EXPECT_EQ(initial.size(), 1u) << initial.dump();
  const auto kid = initial["default"]["jwt_key_kid"];

  service->set_client_settings(kDefaultClientId, {{"jwt_assertion", {{"quarn_sub_type", "user"}, {"sub", "42"}}}});
  service->set_client_settings("other-client", {{"jwt_key_kid", "other"}});
  auto blocks = settings();
  EXPECT_EQ(blocks[kDefaultClientId]["jwt_assertion"]["quarn_sub_type"], "user");
  EXPECT_EQ(blocks["other-client"]["jwt_key_kid"], "other");
  EXPECT_EQ(blocks["default"]["jwt_key_kid"], kid) << "the defaults stay";

  // Through the control API: "default" merges into the defaults; null removes a block.
  auto merged = control("client_settings", {{"client_id", "default"}, {"settings", {{"extra", true}}}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(control("client_settings", {{"client_id", "other-client"}, {"settings", nullptr}}).status, 200);
  EXPECT_EQ(control("client_settings", {{"client_id", "x"}, {"settings", "text"}}).status, 400);
  blocks = settings();
  EXPECT_FALSE(blocks.contains("other-client"));
  EXPECT_EQ(blocks["default"]["extra"], true);
  EXPECT_EQ(blocks["default"]["jwt_key_kid"], kid);
  EXPECT_TRUE(blocks.contains(kDefaultClientId));
  EXPECT_THROW(service->set_client_settings("default", nullptr), std::invalid_argument);
  EXPECT_EQ(service->application_settings()["client_settings_v1"], blocks);
}

TEST(WholeServicePersistence, OverrideBlocksSurviveARestart) {
  test_support::TempDir dir;
  LocalServiceOptions options = quick_options();
  options.data_dir = dir.path();
  {
    LocalService service(options);
    service.start();
    service.set_client_settings(kDefaultClientId, {{"flag", 7}});
  }
  LocalService again(options);
  again.start();
  EXPECT_EQ(again.application_settings()["client_settings_v1"][kDefaultClientId]["flag"], 7);
}

}  // namespace
}  // namespace quarn::local_service::testing
