// The API client against the loopback service over real HTTPS: every operation's request as the
// service saw it (method, path, query, the sync headers, the body), uploads with their SHA-1 and
// metadata, downloads as streams, and the results of answers the service gives.
#include "quarnsdk_internal/api_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "desktop_utils/file_utils.h"
#include "support/api_test_support.h"
#include "sync/core/quarn_result.h"
#include "sync/core/sync_api_client.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"

namespace quarn {
namespace {

using local_service::LoggedRequest;
using test_support::content_of;
using test_support::FixedToken;
using test_support::LoopbackServiceTest;

// Calls SyncAPIClient through a real network layer and checks both ends: the request as the
// service logged it, and the APIResult that comes back, often read once more by QuarnResultBuilder
// into a failure reason. SetUp joins the pieces from the inside out, session, layer, sender,
// client, and the fixture keeps the sender so that a test can build a second client on it with
// another token. Items a test needs beforehand are put into the service directly, not through the
// client. Log checks look at the last entry or at a log cleared just before the call.
class APIClientTest : public LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    // With a fake clock and a fixed draw of 0.5 the layer's retry timing does not depend on real
    // time or chance.
    options.clock = std::make_shared<test_support::FakeBackoffClock>();
    options.random = [] { return 0.5; };
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    network = std::make_shared<NetworkLayerSender>(std::make_shared<NetworkLayer>(options));
    // The API URL ends in two surplus slashes, yet the golden paths below, such as /2.0/folders,
    // have none doubled; the client has to join them with one.
    client = std::make_unique<SyncAPIClient>(std::make_shared<FixedToken>(token), network, service->api_url() + "//",
                                             service->upload_url());
    alice = service->user_id("alice@example.com");
  }

  std::vector<LoggedRequest> logged() const { return service->requests(); }
  LoggedRequest last() const {
    // EXPECT_FALSE records a failure but does not stop, so the empty log is handled again below:
    // back() on an empty vector is undefined.
    auto all = logged();
    EXPECT_FALSE(all.empty());
    return all.empty() ? LoggedRequest{} : all.back();
  }

  std::shared_ptr<NetworkLayerSender> network;
  std::unique_ptr<SyncAPIClient> client;
  local_service::Id alice = 0;
};

TEST_F(APIClientTest, EveryOperationSendsItsGoldenRequest) {
  const std::string folder = service->create_folder(alice, 0, "Folder")["id"];
  const std::string file = service->upload_file(alice, 0, "a.txt", "hello")["id"];
  const SyncState synced = SyncStateValue{std::string(SyncParam::STATUS_SYNCED)};
  // A list of accepted states is written as a JSON array in the header, a single state as a plain
  // string.
  const SyncState synced_or_partial = SyncStateValue{std::vector<std::string>{
      std::string(SyncParam::STATUS_SYNCED), std::string(SyncParam::STATUS_PARTIALLY_SYNCED)}};
  using Query = std::map<std::string, std::string>;
  using Headers = std::map<std::string, std::string>;
  // One operation and the whole request it must produce. Method, path, query and body are compared
  // in full, but a header is looked at only when the row lists it.
  struct Golden {
    std::string name;
    // Held back in a function so that the loop can empty the log right before the call. It returns
    // nothing, so the operation's result is ignored and a row may name an item that does not
    // exist.
    std::function<void()> call;
    std::string method;
    std::string path;
    Query query;
    Headers headers;              // besides Authorization, each checked exactly; "" = absent
    // A row that expects a null inside its body, like unlock with {"lock": null}, is still an
    // object and so is told apart from no body.
    nlohmann::json body = nullptr;  // JSON bodies; null = no body
  };
  const std::string none;
  // Deletes name ids such as 999 and 998, not the folder and file made above, so later rows still
  // find those. Some rows pin values the caller did not give: a plain get_folder_items sends limit
  // 1000 and no offset, while a start of 2000 adds offset=2000. A preflight leaves the size out
  // for 0 bytes and sends it for 5.
  const std::vector<Golden> table = {
      {"get", [&] { client->get(api("folders/0")); }, "GET", "/2.0/folders/0", {}, {{"QuarnSync", none}}},
      {"create_folder", [&] { client->create_folder("New", "0", synced); }, "POST", "/2.0/folders", {},
       {{"QuarnSync", R"({"destination_sync_state":"synced"})"}, {"Content-Type", "application/json"}},
       {{"name", "New"}, {"parent", {{"id", "0"}}}}},
      {"get_folder_items", [&] { client->get_folder_items(folder, {"name", "etag"}); }, "GET",
       "/2.0/folders/" + folder + "/items", {{"limit", "1000"}, {"fields", "name,etag"}}},
      {"get_folder_items from an offset", [&] { client->get_folder_items(folder, {"name"}, {}, 2000); }, "GET",
       "/2.0/folders/" + folder + "/items", {{"limit", "1000"}, {"offset", "2000"}, {"fields", "name"}}},
      {"delete_folder", [&] { client->delete_folder("999", true, synced); }, "DELETE", "/2.0/folders/999",
       {{"recursive", "true"}}, {{"QuarnSync", R"({"target_sync_state":"synced"})"}}},
      {"delete_folder not recursive", [&] { client->delete_folder("999", false); }, "DELETE", "/2.0/folders/999",
       {{"recursive", "false"}}, {{"QuarnSync", none}}},
      {"copy_folder", [&] { client->copy_folder(folder, "0", "Copy"); }, "POST", "/2.0/folders/" + folder + "/copy", {},
       {}, {{"name", "Copy"}, {"parent", {{"id", "0"}}}}},
      {"get_folder_info", [&] { client->get_folder_info(folder, {"id"}); }, "GET", "/2.0/folders/" + folder,
       {{"fields", "id"}}},
      {"update_folder_info",
       [&] {
         // The third argument becomes target_sync_state and the fourth destination_sync_state. The
         // header text lists destination first because its keys are in alphabetical order, and the
         // comparison is of text, so that order matters.
         client->update_folder_info(folder, "etag-1", synced, synced_or_partial,
                                    {.name = "Renamed", .shared_link_access = "open", .shared_link_downloadable = false});
       },
       "PUT", "/2.0/folders/" + folder, {},
       {{"If-Match", "etag-1"},
        {"QuarnSync", R"({"destination_sync_state":["synced","partially_synced"],"target_sync_state":"synced"})"}},
       {{"name", "Renamed"}, {"shared_link", {{"access", "open"}, {"permissions", {{"download", false}}}}}}},
      {"collab_folder", [&] { client->collab_folder(folder, "bob@example.com", {"id"}); }, "POST",
       "/2.0/collaborations", {{"notify", "False"}, {"fields", "id"}}, {},
       {{"item", {{"id", folder}, {"type", "folder"}}},
        {"accessible_by", {{"login", "bob@example.com"}, {"type", "user"}}},
        {"role", "editor"}}},
      {"delete_collab", [&] { client->delete_collab("77"); }, "DELETE", "/2.0/collaborations/77"},
      {"get_folder_collaborations", [&] { client->get_folder_collaborations(folder); }, "GET",
       "/2.0/folders/" + folder + "/collaborations"},
      {"copy_file", [&] { client->copy_file(file, "0", "c.txt"); }, "POST", "/2.0/files/" + file + "/copy", {}, {},
       {{"name", "c.txt"}, {"parent", {{"id", "0"}}}}},
      {"delete_file", [&] { client->delete_file("998", "etag-2", synced); }, "DELETE", "/2.0/files/998", {},
       {{"If-Match", "etag-2"}, {"QuarnSync", R"({"parent_sync_state":"synced"})"}}},
      {"download_file", [&] { client->download_file(file, "v1", synced_or_partial); }, "GET",
       "/2.0/files/" + file + "/content", {{"version", "v1"}},
       {{"QuarnSync", R"({"parent_sync_state":["synced","partially_synced"]})"}}},
      {"get_file_info", [&] { client->get_file_info(file, {"name", "sha1"}); }, "GET", "/2.0/files/" + file,
       {{"fields", "name,sha1"}}},
      {"update_file_info",
       [&] { client->update_file_info(file, "etag-3", synced, synced, {.description = "d", .lock = nullptr}); }, "PUT",
       "/2.0/files/" + file, {},
       {{"If-Match", "etag-3"},
        {"QuarnSync", R"({"destination_sync_state":"synced","parent_sync_state":"synced"})"}},
       {{"description", "d"}, {"lock", nullptr}}},
      {"lock", [&] { client->lock(file); }, "PUT", "/2.0/files/" + file, {{"fields", "lock"}}, {},
       {{"lock", {{"", ""}}}}},
      {"unlock", [&] { client->lock(file, false); }, "PUT", "/2.0/files/" + file, {{"fields", "lock"}}, {},
       {{"lock", nullptr}}},
      {"pre_flight_upload_file of an empty file",
       [&] { client->pre_flight_upload_file("0", "empty.txt", 0, synced, {"up1.example", "up2.example"}); }, "OPTIONS",
       "/2.0/files/content", {}, {{"QuarnSync", R"({"destination_sync_state":"synced"})"}},
       {{"name", "empty.txt"}, {"parent", {{"id", "0"}}}, {"unreachable_hosts", "up1.example,up2.example"}}},
      {"pre_flight_upload_new_file_version", [&] { client->pre_flight_upload_new_file_version(file, "a.txt", 5, "e4", synced); },
       "OPTIONS", "/2.0/files/" + file + "/content", {},
       {{"If-Match", "e4"}, {"QuarnSync", R"({"parent_sync_state":"synced"})"}}, {{"name", "a.txt"}, {"size", 5}}},
      {"get_file_version_history", [&] { client->get_file_version_history(file); }, "GET",
       "/2.0/files/" + file + "/versions"},
      {"get_events_stream", [&] { client->get_events_stream("now"); }, "GET", "/2.0/events",
       {{"stream_position", "now"}, {"stream_type", "all"}, {"limit", "100"}}},
      {"get_managed_users", [&] { client->get_managed_users(); }, "GET", "/2.0/users"},
      {"get_info_for_current_user", [&] { client->get_info_for_current_user({"id", "login"}); }, "GET",
       "/2.0/users/me", {{"fields", "id,login"}}},
      {"get_user_info", [&] { client->get_user_info("5"); }, "GET", "/2.0/users/5"},
      {"create_enterprise_user",
       [&] { client->create_enterprise_user("carol@example.com", "Carol", {.is_sync_enabled = true}); }, "POST",
       "/2.0/users", {}, {}, {{"login", "carol@example.com"}, {"name", "Carol"}, {"is_sync_enabled", true}}},
      {"delete_enterprise_user", [&] { client->delete_enterprise_user("5"); }, "DELETE", "/2.0/users/5",
       {{"notify", "False"}, {"force", "False"}}},
      {"get_group_memberships_for_current_user", [&] { client->get_group_memberships_for_current_user(); }, "GET",
       "/2.0/users/me/memberships"},
      {"get_current_app_settings", [&] { client->get_current_app_settings(); }, "GET", "/2.0/apps/me/settings"},
      {"get_account_tree", [&] { client->get_account_tree("0"); }, "GET", "/2.0/folders/0/items",
       {{"view", "subfolder_sync_forked_tree"}}},
      {"get_next_app_version", [&] { client->get_next_app_version("4.0.0"); }, "GET", "/2.0/apps/me/versions",
       {{"version_after", "4.0.0"}, {"platform", std::string(VersionPlatform::of_this_process())}}},
      {"get_realtime_server", [&] { client->get_realtime_server(); }, "OPTIONS", "/2.0/events",
       {{"stream_type", "sync"}}},
  };
  for (const auto& g : table) {
    SCOPED_TRACE(g.name);
    service->clear_requests();
    g.call();
    const auto requests = logged();
    // Exactly one also rules out a retry or a helper request. The assertion ends the test here,
    // since front() needs an entry.
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests.front();
    EXPECT_EQ(r.method, g.method);
    EXPECT_EQ(r.path, g.path);
    Query query;
    for (const auto& [k, v] : r.query) query[k] = v;
    EXPECT_EQ(query, g.query);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    for (const auto& [name, value] : g.headers) {
      if (value.empty()) {
        EXPECT_FALSE(r.header(name).has_value()) << name;
      } else {
        EXPECT_EQ(r.header(name), value) << name;
      }
    }
    if (g.body.is_null()) {
      EXPECT_EQ(r.body_size, 0u);
    } else {
      // Both sides are compared as parsed JSON, so spacing and key order in the sent text do not
      // matter.
      EXPECT_EQ(nlohmann::json::parse(r.body), g.body);
    }
  }
}

TEST_F(APIClientTest, UploadsCarryTheirSha1AndTheMetadataFirst) {
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"text", "hello world\n"}}) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    // Times are seconds since 1970 and lose their fraction: 1700000100.5 is 100.5 seconds after
    // 22:13:20 and is sent as 22:15:00.
    const FileContentRequest request{.name = c.name + ".txt", .parent_id = "0", .content_stream = content_of(c.content),
                                     .content_created_at = 1700000000.0, .content_modified_at = 1700000100.5};
    const APIResult result = client->upload_file(request, SyncStateValue{std::string(SyncParam::STATUS_SYNCED)});
    ASSERT_TRUE(result.is_successful()) << result.as_dictionary().dump();
    const LoggedRequest r = last();
    // Uploads go to the separate upload URL, whose path keeps the /api prefix in the log, unlike
    // the golden paths.
    EXPECT_EQ(r.path, "/api/2.0/files/content");
    // Despite its name the Content-MD5 header carries the SHA-1 of the content.
    EXPECT_EQ(r.header("Content-MD5"), data_sha1(c.content));
    EXPECT_EQ(r.header("QuarnSync"), R"({"destination_sync_state":"synced"})");
    // Matches the bytes of the multipart body: the part's headers, then the blank line before its
    // JSON. The file part's own name is the fixed word unused, as the real name travels in the
    // metadata.
    const auto metadata = r.body.find("name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n");
    const auto file_part = r.body.find("name=\"file\"; filename=\"unused\"\r\nContent-Type: text/plain");
    ASSERT_NE(metadata, std::string::npos) << r.body;
    ASSERT_NE(file_part, std::string::npos) << r.body;
    EXPECT_LT(metadata, file_part);
    // The JSON runs from the first brace after the part's headers to the next line break, which
    // compact JSON text does not contain itself.
    const auto json_start = r.body.find('{', metadata);
    const auto json = nlohmann::json::parse(r.body.substr(json_start, r.body.find("\r\n", json_start) - json_start));
    EXPECT_EQ(json, (nlohmann::json{{"parent", {{"id", "0"}}},
                                    {"name", c.name + ".txt"},
                                    {"content_created_at", "2023-11-14T22:13:20+00:00"},
                                    {"content_modified_at", "2023-11-14T22:15:00+00:00"}}));
    // The service stored what was sent.
    const std::string id = result.as_dictionary()["entries"][0]["id"];
    // Compares the digest the service reports with the local one, so the content survived the
    // multipart framing.
    EXPECT_EQ(client->get_file_info(id, {"sha1"}).as_dictionary()["sha1"], data_sha1(c.content));
  }
  // The well-known SHA-1 of empty input. The checks above only compare against data_sha1, so this
  // one anchors the function itself.
  EXPECT_EQ(data_sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(APIClientTest, ANewVersionIsUploadedFromAFileWithItsEtag) {
  const auto uploaded = service->upload_file(alice, 0, "v.txt", "one");
  const std::string file = uploaded["id"];
  const std::string etag = uploaded["etag"];
  const auto path = dir.path() / "v.txt";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // FileStream opens the path.
  std::ofstream(path) << "second version";
  auto stream = std::make_shared<FileStream>(path, O_RDONLY);
  // With neither digest nor length given, the SHA-1 expected in the header below has to be worked
  // out from the stream.
  const APIResult result = client->upload_new_file_version(
      file, "v.txt", {.stream = stream, .sha1 = std::nullopt, .length = std::nullopt}, etag,
      SyncStateValue{std::string(SyncParam::STATUS_SYNCED)}, 1700000000.0, false);
  ASSERT_TRUE(result.is_successful()) << result.as_dictionary().dump();
  const LoggedRequest r = last();
  EXPECT_EQ(r.path, "/api/2.0/files/" + file + "/content");
  EXPECT_EQ(r.header("If-Match"), etag);
  EXPECT_EQ(r.header("Content-MD5"), data_sha1("second version"));
  // The text runs from brace to brace, so it is the whole metadata: the name passed in is not
  // among it.
  EXPECT_NE(r.body.find(R"({"content_modified_at":"2023-11-14T22:13:20+00:00","is_package":false})"),
            std::string::npos)
      << r.body;
  // A stale etag is refused, and the builder reads the refusal.
  const APIResult stale = client->upload_new_file_version(file, "v.txt", content_of("third"), etag);
  EXPECT_EQ(QuarnResultBuilder().from_sdk_result(stale).failure_reason(), SyncFailureReason::VERSION_MISMATCH);
}

TEST_F(APIClientTest, DownloadsAreStreamsAndFollowTheirInformation) {
  const std::string file = service->upload_file(alice, 0, "d.txt", "download me")["id"];
  const APIResult download = client->download_file(file);
  ASSERT_TRUE(download.is_successful());
  ASSERT_TRUE(download.get_response_stream() != nullptr);
  EXPECT_EQ(download.get_raw_data(), "download me");

  // The information comes first and the content is optional: it is empty when the information
  // request fails, as the second half shows.
  auto [info, content] = client->get_file_info_and_content(file, std::nullopt, {"name"});
  ASSERT_TRUE(info.is_successful());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->get_raw_data(), "download me");
  EXPECT_TRUE(last().path.starts_with("/d/")) << last().path;  // the download of the URL it named

  service->clear_requests();
  auto [missing, no_content] = client->get_file_info_and_content("424242", std::nullopt, {});
  EXPECT_FALSE(missing.is_successful());
  EXPECT_FALSE(no_content.has_value());
  EXPECT_EQ(logged().size(), 1u);  // no download after a failed information request
  EXPECT_EQ(QuarnResultBuilder().from_sdk_result(missing).failure_reason(), SyncFailureReason::ITEM_DELETED);

  // A download's error body is read as the error it is.
  const APIResult gone = client->download_file("424242");
  EXPECT_FALSE(gone.is_successful());
  EXPECT_EQ(gone.as_dictionary()["code"], "not_found");
}

TEST_F(APIClientTest, AnswersThatCannotBeUsedAreUnsuccessful) {
  local_service::FaultRule html;
  html.method = "GET";
  html.path = "/2.0/users/me";
  // A 200 status alone is not success: the body has to be usable JSON.
  html.status = 200;
  html.html_body = true;
  service->add_fault(html);
  const APIResult page = client->get_info_for_current_user();
  EXPECT_FALSE(page.is_successful());
  // A body that is not JSON is kept as one JSON string, so the page's text can still be read.
  ASSERT_TRUE(page.as_dictionary().is_string());
  EXPECT_NE(page.as_dictionary().get<std::string>().find("<html>"), std::string::npos);

  local_service::FaultRule accepted;
  accepted.method = "GET";
  accepted.path = "/2.0/users/me";
  // 202 is in the success range, but the client reports it as unsuccessful, and the builder maps
  // it to RATE_LIMIT.
  accepted.status = 202;
  accepted.body = "{}";
  accepted.content_type = "application/json";
  service->add_fault(accepted);
  const APIResult later = client->get_info_for_current_user();
  EXPECT_FALSE(later.is_successful());
  EXPECT_EQ(QuarnResultBuilder().from_sdk_result(later).failure_reason(), SyncFailureReason::RATE_LIMIT);

  EXPECT_TRUE(client->delete_file(service->upload_file(alice, 0, "x.txt", "x")["id"]).is_successful());

  // The token the call used, as the authentication-failed path needs it.
  SyncAPIClient stale(std::make_shared<FixedToken>("not-a-token"), network, service->api_url(), service->upload_url());
  const APIResult refused = stale.get_info_for_current_user();
  EXPECT_EQ(refused.get_access_token_used(), "not-a-token");
  const QuarnResult result = QuarnResultBuilder().from_sdk_result(refused);
  EXPECT_EQ(result.failure_reason(), SyncFailureReason::AUTHENTICATION_ERROR);
  EXPECT_TRUE(result.source_port().has_value());
  // The refusal reports its source port but no cipher, while the successful result below has one.
  EXPECT_FALSE(result.ssl_cipher().has_value());
  // Succeeds only because both fault rules for this path have been used up by the two calls at the
  // top.
  const QuarnResult me = QuarnResultBuilder().from_sdk_result(client->get_info_for_current_user());
  ASSERT_TRUE(me.is_success());
  EXPECT_EQ(me.quarn_item_json()["login"], "alice@example.com");
  ASSERT_TRUE(me.ssl_cipher().has_value());
  EXPECT_EQ(me.ssl_cipher()->protocol, "TLSv1.2");
}

TEST_F(APIClientTest, SyncStatePreconditionsTheServiceRefusesBecomeTheirReasons) {
  const std::string folder = service->create_folder(alice, 0, "Unsynced")["id"];
  service->set_sync_state(alice, std::stoll(folder), std::string(SyncParam::STATUS_UNSYNCED));
  const APIResult refused = client->create_folder("Child", folder, SyncStateValue{std::string(SyncParam::STATUS_SYNCED)});
  // The folder that is refused is the new item's parent, so the mapping function turns the
  // deleted-item reason into the one for a parent.
  const QuarnResult result = QuarnResultBuilder().from_sdk_result(
      refused, false, &QuarnResultBuilder::map_any_item_deleted_to_parent_item_deleted);
  EXPECT_EQ(result.failure_reason(), SyncFailureReason::PARENT_ITEM_DELETED) << result.to_string();
}

}  // namespace
}  // namespace quarn
