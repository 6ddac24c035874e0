// The SDK's client and objects against the loopback service over real HTTPS: a folder's
// upload_stream (also when its token is refused and the whole body must go again), file and folder
// fields by name, search with limit, offset and content types, and the type translator.
#include "quarnsdk/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "quarnsdk/exception.h"
#include "support/sdk_loopback_fixture.h"

namespace quarn::quarnsdk {
namespace {

using test_support::SdkLoopbackTest;

class ClientTest : public SdkLoopbackTest {
 protected:
  void SetUp() override {
    SdkLoopbackTest::SetUp();
    alice = service->user_id("alice@example.com");
    auth = std::make_shared<JWTAuth>(jwt_options(plain));
    auth->authenticate_user(std::to_string(alice));
    client = std::make_unique<Client>(auth);
  }
  std::shared_ptr<ReadableStream> file_with(const std::string& content) {
    const auto path = dir.path() / ("upload-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << content;
    return std::make_shared<FileStream>(path, O_RDONLY);
  }
  std::string content_of(const std::string& file_id) {
    NetworkRequest r;
    r.target_url = api("files/" + file_id + "/content");
    return client->make_request(r).body;
  }

  local_service::Id alice = 0;
  std::shared_ptr<JWTAuth> auth;
  std::unique_ptr<Client> client;

 private:
  int files_ = 0;
};

TEST_F(ClientTest, UploadStreamAnswersWithTheUploadedFileAndItsPlace) {
  const std::string content(300000, 'q');
  File file = client->folder("0").upload_stream(file_with(content), "U-abc_20240305.zip");
  EXPECT_EQ(file.object_type(), "file");
  EXPECT_FALSE(file.object_id().empty());
  const nlohmann::json& answer = file.response_object();
  EXPECT_EQ(answer["type"], "file");
  EXPECT_EQ(answer["id"], file.object_id());
  EXPECT_EQ(answer["name"], "U-abc_20240305.zip");
  EXPECT_EQ(answer["parent"]["id"], "0");
  EXPECT_EQ(answer["path_collection"]["entries"][0]["id"], "0");
  EXPECT_EQ(content_of(file.object_id()), content);
  auto uploads = logged("POST", "/api/2.0/files/content");
  ASSERT_EQ(uploads.size(), 1u);
}

TEST_F(ClientTest, AnUploadWhoseTokenIsRefusedIsSentAgainWholeWithTheRenewedToken) {
  const std::string content = "the whole log archive";
  auto stream = file_with("header-to-skip|" + content);
  std::string skipped(15, '\0');
  ASSERT_EQ(stream->read(skipped), 15u);  // the upload starts at the stream's position
  service->expire_access_token(auth->access_token());
  File file = client->folder("0").upload_stream(stream, "logs.zip");
  EXPECT_EQ(logged("POST", "/api/2.0/files/content").size(), 2u);
  EXPECT_EQ(logged("POST", "/oauth2/token").size(), 2u);  // sign-in and one renewal
  EXPECT_EQ(content_of(file.object_id()), content);
}

TEST_F(ClientTest, FilesAndFoldersFetchTheFieldsNamed) {
  auto folder_json = service->create_folder(alice, 0, "Reports");
  const std::string folder_id = folder_json["id"];
  auto file_json = service->upload_file(alice, std::stoll(folder_id), "q1.txt", "numbers");
  const std::string file_id = file_json["id"];

  File file = client->file(file_id).get({"id", "name", "path_collection"});
  EXPECT_EQ(file.object_id(), file_id);
  EXPECT_EQ(file.response_object()["name"], "q1.txt");
  const auto& path = file.response_object()["path_collection"]["entries"];
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1]["id"], folder_id);
  EXPECT_FALSE(file.response_object().contains("size")) << "only the fields named";
  EXPECT_TRUE(client->file(file_id).response_object().empty()) << "nothing fetched yet";

  Folder folder = client->folder(folder_id).get({"name"});
  EXPECT_EQ(folder.object_type(), "folder");
  EXPECT_EQ(folder.response_object()["name"], "Reports");
  EXPECT_TRUE(client->folder(folder_id).get().response_object().contains("created_at")) << "default fields";

  // A folder's id is no file.
  EXPECT_THROW(client->file(folder_id).get(), QuarnAPIException);
}

TEST_F(ClientTest, SearchPagesByLimitAndOffsetAndLooksInContentsWhenAsked) {
  service->create_folder(alice, 0, "budget archive");
  for (const char* name : {"budget-1.txt", "budget-2.txt", "budget-3.txt"}) service->upload_file(alice, 0, name, "x");
  service->upload_file(alice, 0, "notes.txt", "the budget for May");

  auto names = [](const std::vector<std::shared_ptr<Item>>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->response_object()["name"]);
    return out;
  };
  auto first = client->search("budget", 3, 0);
  auto rest = client->search("budget", 3, 3);
  EXPECT_EQ(names(first), (std::vector<std::string>{"budget archive", "budget-1.txt", "budget-2.txt"}));
  EXPECT_EQ(names(rest), (std::vector<std::string>{"budget-3.txt"}));
  EXPECT_NE(std::dynamic_pointer_cast<Folder>(first[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<File>(first[1]), nullptr);
  EXPECT_EQ(first[1]->object_type(), "file");

  auto in_contents = client->search("budget", 10, 0, {"name", "file_content"});
  EXPECT_EQ(names(in_contents).back(), "notes.txt");
  auto searches = logged("GET", "/2.0/search");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[1].param("limit"), "3");
  EXPECT_EQ(searches[1].param("offset"), "3");
  EXPECT_EQ(searches[1].param("content_types"), std::nullopt);
  EXPECT_EQ(searches[2].param("content_types"), "name,file_content");
}

TEST(TranslatorTest, KnowsTheServicesObjectKindsAndKeepsUnknownOnesAsPlainItems) {
  const Translator& translator = default_translator();
  EXPECT_EQ(translator.type_names(),
            (std::vector<std::string>{"collaboration", "event", "events", "file", "folder", "group", "group_membership",
                                      "metadata", "recent_item", "search", "user"}));
  auto user = translator.translate(nullptr, {{"type", "user"}, {"id", 17}, {"login", "a@b.c"}});
  EXPECT_EQ(user->object_type(), "user");
  EXPECT_EQ(user->object_id(), "17");
  EXPECT_EQ(user->response_object()["login"], "a@b.c");
  auto odd = translator.translate(nullptr, {{"type", "web_link"}, {"id", "5"}});
  EXPECT_EQ(odd->object_type(), "web_link");
  EXPECT_EQ(std::dynamic_pointer_cast<File>(odd), nullptr);
}

}  // namespace
}  // namespace quarn::quarnsdk
