// Uploads to the loopback service over real HTTPS: preflight checks, the exact multipart framing
// with its Content-MD5 (a SHA-1) digest, new versions under If-Match, the account limits, and
// contents that go to disk as they arrive and are read from disk as they are sent.
#include "local_service/util.h"
#include "raw_connection.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

using test_support::multipart_upload_body;

class UploadsTest : public ServiceTest {
 protected:
  HttpsReply post_upload(const std::string& url, const json& metadata, const std::string& content,
                         HttpsClient::Headers headers = {}) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=b0undary");
    return client->request("POST", url, multipart_upload_body("b0undary", metadata, content), headers);
  }
};

TEST_F(UploadsTest, PreflightThenExactMultipartUploadWithDigest) {
  std::string docs = make_folder("0", "Docs");
  const std::string content(3 * 1024 * 1024, 'q');  // above the client's preflight threshold

  auto preflight = send("OPTIONS", "files/content",
                        {{"parent", {{"id", docs}}}, {"name", "big.bin"}, {"size", content.size()}},
                        {{"QuarnSync", R"({"destination_sync_state": ["synced", "partially_synced"]})"}});
  ASSERT_EQ(preflight.status, 200) << preflight.body;
  std::string upload_url = preflight.json()["upload_url"];
  EXPECT_EQ(upload_url.rfind(service->upload_url() + "files/content", 0), 0u) << upload_url;

  json metadata = {{"parent", {{"id", docs}}},
                   {"name", "big.bin"},
                   {"content_created_at", "2024-03-05T14:07:09+00:00"},
                   {"content_modified_at", "2024-03-06T10:00:00+00:00"}};
  auto uploaded = post_upload(upload_url, metadata, content,
                              {{"Content-MD5", sha1_hex(content)}, {"Expect", "100-continue"}});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  auto body = uploaded.json();
  ASSERT_EQ(body["total_count"], 1);
  ASSERT_EQ(body["entries"].size(), 1u);
  auto file = body["entries"][0];
  EXPECT_EQ(file["sha1"], sha1_hex(content));
  EXPECT_EQ(file["size"], content.size());
  EXPECT_EQ(file["content_modified_at"], "2024-03-06T10:00:00+00:00");
  EXPECT_EQ(file["content_created_at"], "2024-03-05T14:07:09+00:00");

  auto conflict = send("OPTIONS", "files/content", {{"parent", {{"id", docs}}}, {"name", "BIG.bin"}, {"size", 1}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["code"], "item_name_in_use");
  auto no_parent = send("OPTIONS", "files/content", {{"parent", {{"id", "424242"}}}, {"name", "x"}});
  EXPECT_EQ(no_parent.status, 404);
}

TEST_F(UploadsTest, APreflightsUploadAddressTakesOneUploadOfItsItem) {
  const std::string file = make_folder("0", "Docs");  // a folder id: no file has it
  auto preflight = send("OPTIONS", "files/content", {{"parent", {{"id", "0"}}}, {"name", "once.txt"}, {"size", 4}});
  ASSERT_EQ(preflight.status, 200) << preflight.body;
  const std::string upload_url = preflight.json()["upload_url"];
  const json metadata = {{"parent", {{"id", "0"}}}, {"name", "once.txt"}};

  const auto made_up = post_upload(service->upload_url() + "files/content?upload_session=made-up", metadata, "data");
  EXPECT_EQ(made_up.status, 404) << "an upload session that was never handed out";
  const auto wrong_item = post_upload(
      upload_url.substr(0, upload_url.find("files/")) + "files/" + file + "/content?" +
          upload_url.substr(upload_url.find('?') + 1),
      metadata, "data");
  EXPECT_EQ(wrong_item.status, 404) << "a new file's session used for a new version";
  const auto first = post_upload(upload_url, metadata, "data");
  EXPECT_EQ(first.status, 201) << first.body;
  const auto again = post_upload(upload_url, {{"parent", {{"id", "0"}}}, {"name", "twice.txt"}}, "data");
  EXPECT_EQ(again.status, 404) << "a session taken twice";
  EXPECT_EQ(post_upload(service->upload_url() + "files/content", {{"parent", {{"id", "0"}}}, {"name", "plain.txt"}},
                        "data")
                .status,
            201)
      << "an upload without a session";
}

TEST_F(UploadsTest, APreflightOfANegativeSizeIsRefused) {
  json file = upload_file("0", "doc.txt", "v1");
  for (std::int64_t size : {-1LL, -5LL * 1024 * 1024 * 1024}) {
    auto fresh = send("OPTIONS", "files/content", {{"parent", {{"id", "0"}}}, {"name", "new.txt"}, {"size", size}});
    EXPECT_EQ(fresh.status, 400) << size << ": " << fresh.body;
    auto version = send("OPTIONS", "files/" + file["id"].get<std::string>() + "/content", {{"size", size}});
    EXPECT_EQ(version.status, 400) << size << ": " << version.body;
  }
  EXPECT_EQ(send("OPTIONS", "files/content", {{"parent", {{"id", "0"}}}, {"name", "new.txt"}, {"size", 0}}).status, 200);
}

TEST_F(UploadsTest, WrongDigestIsBadDigestAndNothingIsStored) {
  auto r = post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "a.txt"}}, "hello",
                       {{"Content-MD5", sha1_hex("something else")}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["code"], "bad_digest");
  EXPECT_EQ(get("folders/0/items").json()["total_count"], 0);

  auto empty = post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "empty.txt"}}, "",
                           {{"Content-MD5", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}});
  ASSERT_EQ(empty.status, 201) << empty.body;
  EXPECT_EQ(empty.json()["entries"][0]["size"], 0);
}

TEST_F(UploadsTest, MalformedFramingIsRefused) {
  const std::string boundary = "xyz";
  std::string file_first = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"unused\"\r\n"
                           "Content-Type: text/plain\r\n\r\nabc\r\n--xyz\r\nContent-Disposition: form-data; "
                           "name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n"
                           "{\"parent\": {\"id\": \"0\"}, \"name\": \"a.txt\"}\r\n--xyz--\r\n";
  auto r = client->request("POST", upload("files/content"), file_first,
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.json()["message"].get<std::string>().find("metadata"), std::string::npos);

  std::string unterminated = multipart_upload_body(boundary, {{"parent", {{"id", "0"}}}, {"name", "a.txt"}}, "abc");
  unterminated.resize(unterminated.size() - 8);
  auto cut = client->request("POST", upload("files/content"), unterminated,
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(cut.status, 400);
}

TEST_F(UploadsTest, NewVersionsNeedTheOldSha1OrEtag) {
  json file = upload_file("0", "doc.txt", "v1");
  std::string id = file["id"];
  std::string url = upload("files/" + id + "/content");

  auto preflight = send("OPTIONS", "files/" + id + "/content", {{"name", "doc.txt"}, {"size", 2}},
                        {{"If-Match", sha1_hex("v0")}});
  EXPECT_EQ(preflight.status, 412);

  auto stale = post_upload(url, {{"content_modified_at", "2024-03-06T10:00:00+00:00"}}, "v2",
                           {{"If-Match", sha1_hex("v0")}, {"Content-MD5", sha1_hex("v2")}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.json()["code"], "precondition_failed");

  auto ok = post_upload(url, {{"content_modified_at", "2024-03-06T10:00:00+00:00"}}, "v2",
                        {{"If-Match", sha1_hex("v1")}, {"Content-MD5", sha1_hex("v2")}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto v2 = ok.json()["entries"][0];
  EXPECT_EQ(v2["sha1"], sha1_hex("v2"));
  EXPECT_GT(std::stoll(v2["sequence_id"].get<std::string>()), std::stoll(file["sequence_id"].get<std::string>()));

  auto by_etag = post_upload(url, json::object(), "v3", {{"If-Match", v2["etag"].get<std::string>()}});
  EXPECT_EQ(by_etag.status, 201) << by_etag.body;

  std::string old_version = file["file_version"]["id"];
  auto old = client->request("GET", api("files/" + id + "/content?version=" + old_version));
  EXPECT_EQ(old.body, "v1");
}

TEST_F(UploadsTest, QuotaAndFileSizeLimitsRefuseUploads) {
  service->state().accounts().set_user_limits(alice, 10, 5);
  auto too_big = send("OPTIONS", "files/content", {{"parent", {{"id", "0"}}}, {"name", "a"}, {"size", 6}});
  EXPECT_EQ(too_big.status, 403);
  EXPECT_EQ(too_big.json()["code"], "file_size_limit_exceeded");
  upload_file("0", "a", "12345");
  upload_file("0", "b", "12345");
  auto full = post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "c"}}, "1");
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.json()["code"], "storage_limit_exceeded");
}

TEST_F(UploadsTest, TheSpaceUsedFollowsEveryChangeOfTheOwnersFiles) {
  const Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  auto used = [&](Id user) { return service->state().accounts().space_used(user); };
  auto id_of = [](const json& item) { return std::stoll(item["id"].get<std::string>()); };

  const Id a = id_of(service->upload_file(alice, 0, "a.txt", "12345"));
  const Id b = id_of(service->upload_file(alice, 0, "b.txt", "123"));
  EXPECT_EQ(used(alice), 8);
  service->upload_version(alice, a, "1234567");
  EXPECT_EQ(used(alice), 10) << "a new version replaces the size of the old one";
  service->trash(alice, b);
  EXPECT_EQ(used(alice), 10) << "a file in the trash still takes its space";
  service->restore(alice, b);
  service->purge(alice, b);
  EXPECT_EQ(used(alice), 7);

  const Id docs = id_of(service->create_folder(alice, 0, "Docs"));
  service->upload_file(alice, docs, "c.txt", "12");
  EXPECT_EQ(used(alice), 9);
  service->trash(alice, docs);
  service->purge(alice, docs);
  EXPECT_EQ(used(alice), 7) << "a purged folder's files free their space";

  const Id shared = id_of(service->create_folder(bob, 0, "Shared"));
  service->collaborate(bob, shared, alice, "editor");
  service->move(alice, a, shared);
  EXPECT_EQ(used(alice), 0) << "a file moved into another owner's folder is that owner's";
  EXPECT_EQ(used(bob), 7);
  auto me = client->request("GET", api("users/me"));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["space_used"], 0);

  service->state().accounts().set_user_limits(bob, 10, 10);
  EXPECT_EQ(service->upload_file(bob, shared, "d.txt", "123")["size"], 3);
  EXPECT_THROW(service->upload_file(bob, shared, "e.txt", "1"), ApiError) << "bob's 10 bytes are taken";
}

TEST_F(UploadsTest, LargeBodyAfterExpectContinueIsStoredWhole) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  auto r = post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "big.bin"}}, content,
                       {{"Expect", "100-continue"}, {"Content-MD5", sha1_hex(content)}});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["entries"][0]["id"];
  EXPECT_EQ(r.json()["entries"][0]["size"], content.size());
  auto back = client->request("GET", api("files/" + id + "/content"));
  ASSERT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == content) << "the bytes read back differ";
}

TEST_F(UploadsTest, UploadAnswersCarryThePathPackageFlagAndReadableTimes) {
  std::string logs = make_folder("0", "Logs");
  auto r = post_upload(upload("files/content"),
                       {{"parent", {{"id", logs}}},
                        {"name", "U-0a1b_20240305.zip"},
                        {"is_package", true},
                        {"content_created_at", "2024-03-05T15:07:09+01:00"},
                        {"content_modified_at", "non-formatted-time-string"}},
                       "zip");
  ASSERT_EQ(r.status, 201) << r.body;
  auto file = r.json()["entries"][0];
  EXPECT_EQ(file["type"], "file");
  EXPECT_EQ(file["name"], "U-0a1b_20240305.zip");
  EXPECT_EQ(file["parent"]["id"], logs);
  EXPECT_EQ(file["path_collection"]["entries"].back()["id"], logs);
  EXPECT_EQ(file["is_package"], true);
  EXPECT_EQ(file["content_created_at"], "2024-03-05T14:07:09+00:00") << "kept in UTC";
  ASSERT_TRUE(file["content_modified_at"].is_string());
  EXPECT_TRUE(parse_iso8601(file["content_modified_at"].get<std::string>()).has_value())
      << "an unreadable time gives way to the time of the upload: " << file["content_modified_at"];

  // A new version keeps the creation time and takes the new modification time.
  auto v2 = post_upload(upload("files/" + file["id"].get<std::string>() + "/content"),
                        {{"content_modified_at", "2024-04-01T08:00:00+00:00"}}, "zip2");
  ASSERT_EQ(v2.status, 201) << v2.body;
  auto updated = v2.json()["entries"][0];
  EXPECT_EQ(updated["content_created_at"], "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(updated["content_modified_at"], "2024-04-01T08:00:00+00:00");
  EXPECT_EQ(updated["is_package"], true);
  EXPECT_EQ(updated["id"], file["id"]);
}

// With a data folder: contents go through its staging folder.
class StoredUploadsTest : public UploadsTest {
 protected:
  void SetUp() override {
    auto options = quick_options();
    options.data_dir = folder.path() / "data";
    start_service(options);
  }
  void TearDown() override {
    client.reset();
    service.reset();
  }
  std::filesystem::path staging() const { return folder.path() / "data" / "contents" / "staging"; }
  std::uint64_t largest_staged() const {
    std::uint64_t largest = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(staging(), ignored)) {
      largest = std::max<std::uint64_t>(largest, entry.file_size(ignored));
    }
    return largest;
  }
  test_support::TempDir folder;
};

TEST_F(StoredUploadsTest, AnUploadIsWrittenToDiskAsItArrives) {
  std::string content(8u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 253);
  const std::string body =
      multipart_upload_body("b0undary", {{"parent", {{"id", "0"}}}, {"name", "big.bin"}}, content);
  const std::string closing = "\r\n--b0undary--\r\n";
  ASSERT_EQ(body.substr(body.size() - closing.size()), closing);
  RawTlsConnection upload(service->port(), service->ca_certificate_pem());
  ASSERT_TRUE(upload.send("POST /api/2.0/files/content HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          tokens.access_token +
                          "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(upload.send(std::string_view(body).substr(0, body.size() - closing.size())));

  // Everything but the closing boundary is in: the content is on disk already (but for the few
  // bytes that could still be the start of the boundary), and other requests go on meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (largest_staged() + closing.size() < content.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(largest_staged() + closing.size(), content.size()) << "the upload is held in memory";
  EXPECT_EQ(get("users/me").status, 200);

  ASSERT_TRUE(upload.send(closing));
  ASSERT_TRUE(upload.read_until("\r\n\r\n{", std::chrono::seconds(60))) << upload.received();
  EXPECT_EQ(upload.received().rfind("HTTP/1.1 201", 0), 0u) << upload.received();
  EXPECT_EQ(largest_staged(), 0u) << "the staged file is moved into the store";
  auto stored = get("folders/0/items?fields=name,sha1,size").json()["entries"][0];
  EXPECT_EQ(stored["sha1"], sha1_hex(content));
  EXPECT_EQ(stored["size"], content.size());
}

TEST_F(StoredUploadsTest, RefusedUploadsLeaveNothingStaged) {
  auto wrong_digest = post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "a.txt"}},
                                  std::string(100000, 'a'), {{"Content-MD5", sha1_hex("other")}});
  EXPECT_EQ(wrong_digest.status, 400);
  auto no_parent = post_upload(upload("files/content"), {{"parent", {{"id", "999999"}}}, {"name", "b.txt"}},
                               std::string(100000, 'b'));
  EXPECT_EQ(no_parent.status, 404);
  client->set_bearer("not-a-token");
  EXPECT_EQ(post_upload(upload("files/content"), {{"parent", {{"id", "0"}}}, {"name", "c.txt"}}, "c").status, 401);
  EXPECT_TRUE(std::filesystem::is_empty(staging()));
}

TEST_F(StoredUploadsTest, ADownloadIsReadFromTheContentFileAsItIsSent) {
  std::string content(64u << 20, 'd');
  json file = service->upload_file(alice, kRootId, "large.bin", content);
  const std::string sha1 = file["sha1"];
  const auto stored = folder.path() / "data" / "contents" / sha1.substr(0, 2) / sha1;
  ASSERT_EQ(std::filesystem::file_size(stored), content.size());

  RawTlsConnection download(service->port(), service->ca_certificate_pem());
  ASSERT_TRUE(download.send("GET /2.0/files/" + file["id"].get<std::string>() +
                            "/content HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens.access_token +
                            "\r\n\r\n"));
  ASSERT_TRUE(download.read_until("Content-Length: " + std::to_string(content.size()), std::chrono::seconds(60)));
  // Cut the file while the answer is on its way: what is left of the answer comes from the file.
  std::filesystem::resize_file(stored, 1u << 20);
  EXPECT_TRUE(download.wait_closed(std::chrono::seconds(60), 4096));
  EXPECT_LT(download.received_bytes(), content.size()) << "the answer was sent from a copy held in memory";
}

}  // namespace
}  // namespace quarn::local_service::testing
