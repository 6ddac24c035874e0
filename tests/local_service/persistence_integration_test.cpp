// The loopback service's data folder: a restart keeps users, tokens, items, contents, events and
// its TLS identity.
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

}  // namespace
}  // namespace quarn::local_service::testing
