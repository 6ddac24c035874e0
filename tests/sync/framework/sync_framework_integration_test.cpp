// The assembled engine end to end against the loopback service over HTTPS: a real sync folder with
// its directory watch, the event feed with its long poll, the real queues, executors and stores.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include "support/thread_test_utils.h"
#include "sync/framework/framework_fixture.h"
#include "desktop_utils/file_utils.h"

namespace quarn {
namespace {

using test_support::FrameworkTest;

class SyncFrameworkRoadsTest : public FrameworkTest {};

// A local create travels to the service once: one upload carrying the file's SHA-1 (a small file
// needs no preflight, even during the first sync), the ids paired in the last-sync store, and the
// feed's echo brings nothing back.
TEST_F(SyncFrameworkRoadsTest, LocalCreateIsUploadedOnceAndItsEchoIsDropped) {
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  service->clear_requests();

  write("report.txt", "first draft");
  ASSERT_TRUE(wait_until_settled()) << describe();

  EXPECT_EQ(requests_to("OPTIONS", "/2.0/files/content").size(), 0u);
  const auto uploads = requests_to("POST", "/api/2.0/files/content");
  ASSERT_EQ(uploads.size(), 1u) << describe();
  EXPECT_EQ(uploads[0].header("Content-MD5"), data_sha1("first draft"));
  EXPECT_EQ(content_downloads(), 0u);
  expect_converged();
}

// A cloud edit replaces the local content: one file-information request and one content GET, and
// nothing is uploaded back.
TEST_F(SyncFrameworkRoadsTest, CloudEditReplacesTheLocalContent) {
  const auto file = service->upload_file(alice, local_service::kRootId, "notes.txt", "v1");
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_EQ(read("notes.txt"), "v1") << describe();
  service->clear_requests();

  service->upload_version(alice, std::stoll(file["id"].get<std::string>()), "version two");
  ASSERT_TRUE(wait_until_settled()) << describe();

  EXPECT_EQ(read("notes.txt"), "version two");
  const std::string id = file["id"].get<std::string>();
  EXPECT_EQ(content_downloads(std::stoll(id)), 1u);
  std::size_t info = 0;
  for (const auto& request : requests_to("GET", "/2.0/files/" + id))
    if (request.path == "/2.0/files/" + id) ++info;
  EXPECT_EQ(info, 1u);
  EXPECT_EQ(uploads(), 0u);
  expect_converged();
}

// A file whose SHA-1 the service reports as null is downloaded with the pseudo SHA-1 its native
// state carries, once, instead of failing every try.
TEST_F(SyncFrameworkRoadsTest, AFileWhoseSha1TheServiceDoesNotKnowIsDownloaded) {
  const nlohmann::json file = service->upload_file(alice, local_service::kRootId, "unsummed.txt", "no checksum known");
  ASSERT_TRUE(file.contains("file_version") && file.contains("sequence_id")) << file.dump();
  const std::string id = file["id"].get<std::string>();
  nlohmann::json info = file;
  info["sha1"] = nullptr;
  info["download_url"] = service->base_url() + "d/" + id + "/" + file["file_version"]["id"].get<std::string>();
  local_service::FaultRule no_sha1{.method = "GET", .path = "/2.0/files/" + id, .query_contains = "download_url",
                                   .times = -1};
  no_sha1.status = 200;
  no_sha1.body = info.dump();
  no_sha1.content_type = "application/json";
  service->add_fault(no_sha1);
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(read("unsummed.txt"), "no checksum known");
  EXPECT_EQ(requests_to("GET", "/d/" + id + "/").size(), 1u) << "downloaded once";
  expect_converged();
}

// Renames, moves and deletes made on either side reach the other side, a folder moved with its
// children is one move on the service, and an editor's atomic save becomes one new version.
class SyncFrameworkScenarioTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    const auto docs = service->create_folder(alice, local_service::kRootId, "docs");
    const auto docs_id = std::stoll(docs["id"].get<std::string>());
    service->upload_file(alice, docs_id, "a.txt", "alpha");
    service->upload_file(alice, docs_id, "b.txt", "beta");
    const auto deep = service->create_folder(alice, docs_id, "deep");
    service->upload_file(alice, std::stoll(deep["id"].get<std::string>()), "c.txt", "gamma");
    service->upload_file(alice, local_service::kRootId, "top.txt", "top");
    build_framework();
    start();
    ASSERT_TRUE(wait_until_settled()) << describe();
    ASSERT_EQ(local_tree(), cloud_tree()) << describe();
    service->clear_requests();
  }
  local_service::Id id_of(const std::string& path) { return cloud_folder(path); }
};

TEST_F(SyncFrameworkScenarioTest, LocalRenamesMovesAndDeletesReachTheService) {
  std::filesystem::rename(local("top.txt"), local("renamed.txt"));
  std::filesystem::rename(local("docs/a.txt"), local("a-moved.txt"));
  std::filesystem::remove(local("docs/b.txt"));
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(uploads(), 0u) << "a rename or move sends no content";
  EXPECT_EQ(content_downloads(), 0u);
  expect_converged();
  EXPECT_EQ(cloud_tree(), (std::vector<std::string>{"a-moved.txt=alpha", "docs/", "docs/deep/", "docs/deep/c.txt=gamma",
                                                    "renamed.txt=top"}));
}

TEST_F(SyncFrameworkScenarioTest, CloudRenamesMovesAndDeletesReachTheSyncFolder) {
  service->rename(alice, id_of("top.txt"), "renamed.txt");
  service->move(alice, id_of("docs/a.txt"), local_service::kRootId);
  service->trash(alice, id_of("docs/b.txt"));
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(content_downloads(), 0u) << "a rename or move downloads nothing";
  expect_converged();
  EXPECT_EQ(local_tree(), (std::vector<std::string>{"a.txt=alpha", "docs/", "docs/deep/", "docs/deep/c.txt=gamma",
                                                    "renamed.txt=top"}));
}

TEST_F(SyncFrameworkScenarioTest, AFolderMovedWithItsChildrenIsOneMove) {
  std::filesystem::create_directory(local("archive"));
  ASSERT_TRUE(wait_until_settled()) << describe();
  service->clear_requests();
  std::filesystem::rename(local("docs"), local("archive/docs"));
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(requests_to("PUT", "/2.0/folders/").size(), 1u) << describe();
  EXPECT_EQ(requests_to("PUT", "/2.0/files/").size(), 0u);
  EXPECT_EQ(uploads(), 0u);
  expect_converged();

  // And back, from the service.
  service->move(alice, id_of("archive/docs"), local_service::kRootId);
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(content_downloads(), 0u);
  expect_converged();
  EXPECT_TRUE(std::filesystem::exists(local("docs/deep/c.txt")));
}

TEST_F(SyncFrameworkScenarioTest, AnEditorsAtomicSaveIsOneNewVersion) {
  atomic_save("docs/a.txt", "alpha, edited");
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(requests_to("POST", "/api/2.0/files/" + std::to_string(id_of("docs/a.txt")) + "/content").size(), 1u)
      << describe();
  EXPECT_EQ(requests_to("POST", "/api/2.0/files/content").size(), 0u) << "no new file";
  EXPECT_EQ(requests_to("DELETE", "/2.0/files/").size(), 0u);
  expect_converged();
}

TEST_F(SyncFrameworkScenarioTest, DeletedFoldersGoOnBothRoads) {
  std::filesystem::remove_all(local("docs/deep"));
  service->trash(alice, id_of("docs"));
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
  EXPECT_EQ(local_tree(), (std::vector<std::string>{"top.txt=top"}));
}

// The feed reports a trashed folder by one entry: the folder takes its children with it, so the
// sync folder loses it without waiting out the cloud side's hold of blocked changes.
class SyncFrameworkTrashedFolderTest : public FrameworkTest {};

TEST_F(SyncFrameworkTrashedFolderTest, AFolderTrashedOnTheServiceGoesWithItsFilesWithoutTheHold) {
  const auto folder = service->create_folder(alice, local_service::kRootId, "trashed");
  const auto folder_id = std::stoll(folder["id"].get<std::string>());
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) service->upload_file(alice, folder_id, name, name);
  service->upload_file(alice, local_service::kRootId, "kept.txt", "kept");
  test_support::FrameworkOptions options;
  options.quarn_buffer_wait_time = 180.0;  // as built; settling must not depend on it running out
  build_framework(options);
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_TRUE(std::filesystem::exists(local("trashed/3.txt")));

  service->trash(alice, folder_id);
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_FALSE(std::filesystem::exists(local("trashed")));
  expect_converged();
  EXPECT_EQ(local_tree(), (std::vector<std::string>{"kept.txt=kept"}));
}

}  // namespace
}  // namespace quarn
