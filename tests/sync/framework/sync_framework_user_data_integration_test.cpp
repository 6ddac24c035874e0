// The assembled engine against the loopback service when the two sides change the same items at
// nearly the same time: whatever the order, no file the user or a collaborator made is lost.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/thread_test_utils.h"
#include "sync/core/communication_watchdog.h"
#include "sync/core/sync_event.h"
#include "util/status_change_notifications.h"
#include "sync/framework/framework_fixture.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::FrameworkTest;

class SyncFrameworkUserDataTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    const auto docs = service->create_folder(alice, local_service::kRootId, "docs");
    const auto docs_id = std::stoll(docs["id"].get<std::string>());
    service->upload_file(alice, docs_id, "a.txt", "alpha");
    service->upload_file(alice, docs_id, "b.txt", "beta");
    build_framework();
    start();
    ASSERT_TRUE(wait_until_settled()) << describe();
    ASSERT_EQ(local_tree(), cloud_tree()) << describe();
    service->clear_requests();
  }
  bool has_problem(const std::string& path, const std::string& reason) {
    const auto problems = framework().problem_items();
    return std::find(problems.begin(), problems.end(), std::pair{path, reason}) != problems.end();
  }
  // A collaborator trashes "docs" while the edit of a.txt waits for its upload's answer: the
  // folder's delete takes b.txt and keeps the edited file; then the answer comes.
  void trash_docs_and_release_the_upload() {
    service->trash(alice, cloud_folder("docs"));
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(local("docs/b.txt")); }, std::chrono::seconds(60)))
        << describe();
    EXPECT_EQ(read("docs/a.txt"), "alpha, edited by the user") << describe();
    ASSERT_EQ(service->release_held_answers(), 1u);
  }
  // Whether the queue of `adapter_id` holds an event of `type` on the item named as `path` ends.
  bool queued(const std::string& adapter_id, std::string_view type, const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto events = framework().sync_event_queue(adapter_id).queued_events();
    return std::any_of(events.begin(), events.end(), [&](const auto& event) {
      return event->sync_event_type() == type && event->item_base_name() == name;
    });
  }
  // The user deletes "docs" while the service cannot be reached, and a collaborator adds new.txt to
  // `folder` on the service meanwhile; then the service is back, and the engine settles.
  void delete_docs_while_a_collaborator_adds_to(const std::string& folder) {
    service->go_offline();
    std::filesystem::remove_all(local("docs"));
    service->upload_file(alice, cloud_folder(folder), "new.txt", "from a collaborator");
    const std::string quarn = framework().quarn_fs_adapter_id();
    ASSERT_TRUE(wait_until(
        [&] { return framework().communication_watchdog().communication_status(quarn) == CommunicationStatus::OFFLINE; },
        std::chrono::seconds(60)))
        << describe();
    service->go_online();
    ASSERT_TRUE(wait_until_settled(std::chrono::seconds(120))) << describe();
  }
  bool request_seen(const std::string& method, const std::string& path) {
    return service->wait_for_request(
        [&](const local_service::LoggedRequest& request) { return request.method == method && request.path == path; },
        std::chrono::seconds(60));
  }
};

// The user edits a synced file; the service already has the new bytes, the answer has not come
// back, when a collaborator trashes the folder. The folder's delete reaches the sync folder first:
// it takes the synced file that did not change and keeps the edited one, whose last-synced version
// is not what the disk holds, although the local monitor already knows the edit. Once the upload's
// answer comes, the edit is synced and the folder's trashing, which came after it on the service,
// takes it: the service's trash holds the user's version. The upload's write-back reaches a cloud
// side that has already seen the file go with its folder, and the engine goes on.
TEST_F(SyncFrameworkUserDataTest, AFolderTrashedOnTheServiceKeepsAnEditUntilItsUploadIsAnswered) {
  const auto a = cloud_folder("docs/a.txt");
  const std::string upload = "/api/2.0/files/" + std::to_string(a) + "/content";
  service->add_fault({.method = "POST", .path = upload, .hold = true});
  write("docs/a.txt", "alpha, edited by the user");
  ASSERT_TRUE(wait_until([&] {
    const auto tree = cloud_tree();
    return std::find(tree.begin(), tree.end(), "docs/a.txt=alpha, edited by the user") != tree.end();
  }, std::chrono::seconds(60))) << describe();

  ASSERT_NO_FATAL_FAILURE(trash_docs_and_release_the_upload());

  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(local_tree(), std::vector<std::string>{}) << describe();
  EXPECT_EQ(local_service::read_all(*service->state().items().content_of(a)), "alpha, edited by the user");
  EXPECT_TRUE(framework().problem_items().empty()) << describe();
}

// The same, with the user's changes not on the service when the folder goes: the user edits b.txt
// and adds new.txt, and both uploads are answered with a failure only after a collaborator trashed
// the folder. The folder's delete takes a.txt, which did not change, and keeps the user's files.
// The folder is made again on the service in its place, and the kept files go up into it as new
// files (the edited file's own item went with the trashed folder): both sides hold the user's
// files, nothing of the trashed folder comes down, and no problem item stays.
TEST_F(SyncFrameworkUserDataTest, AFolderTrashedOnTheServiceIsMadeAgainForTheEditsNotYetSynced) {
  const auto old_docs = cloud_folder("docs");
  const std::string edit_upload = "/api/2.0/files/" + std::to_string(cloud_folder("docs/b.txt")) + "/content";
  const std::string new_upload = "/api/2.0/files/content";
  for (const std::string& upload : {edit_upload, new_upload})
    service->add_fault({.method = "POST", .path = upload, .status = 503, .code = "unavailable", .hold = true});
  write("docs/b.txt", "beta, edited by the user");
  write("docs/new.txt", "new, made by the user");
  ASSERT_TRUE(request_seen("POST", edit_upload)) << describe();
  ASSERT_TRUE(request_seen("POST", new_upload)) << describe();

  service->trash(alice, old_docs);
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(local("docs/a.txt")); }, std::chrono::seconds(60)))
      << describe();
  ASSERT_EQ(service->release_held_answers(), 2u);

  ASSERT_TRUE(wait_until_settled(std::chrono::seconds(120))) << describe();
  EXPECT_EQ(local_tree(), (std::vector<std::string>{"docs/", "docs/b.txt=beta, edited by the user",
                                                    "docs/new.txt=new, made by the user"}))
      << describe();
  expect_converged();
  EXPECT_NE(cloud_folder("docs"), old_docs);
  EXPECT_EQ(content_downloads(), 0u) << describe();
}

// The user deletes a synced folder while the service cannot be reached, and a collaborator adds a
// file to it on the service meanwhile. Once the service is back, the delete takes only what the
// client had synced: the file it never saw stays on the service, and comes down into the folder,
// which is made again in the sync folder to take it.
TEST_F(SyncFrameworkUserDataTest, AFolderDeletedLocallyKeepsAFileAddedOnTheServiceMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(delete_docs_while_a_collaborator_adds_to("docs"));
  EXPECT_EQ(cloud_tree(), (std::vector<std::string>{"docs/", "docs/new.txt=from a collaborator"})) << describe();
  expect_converged();
}

// The same a level further down: the collaborator's file goes into a synced subfolder of the
// folder the user deleted. The subfolder that the service kept for it is made again in the sync
// folder too, below its folder, and the file comes down into it.
TEST_F(SyncFrameworkUserDataTest, AFolderDeletedLocallyKeepsAFileAddedOnTheServiceInASubfolderMeanwhile) {
  const auto sub = service->create_folder(alice, cloud_folder("docs"), "sub");
  service->upload_file(alice, std::stoll(sub["id"].get<std::string>()), "c.txt", "gamma");
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_EQ(local_tree(), cloud_tree()) << describe();

  ASSERT_NO_FATAL_FAILURE(delete_docs_while_a_collaborator_adds_to("docs/sub"));
  EXPECT_EQ(cloud_tree(), (std::vector<std::string>{"docs/", "docs/sub/", "docs/sub/new.txt=from a collaborator"}))
      << describe();
  expect_converged();
}

// The user makes a file, and the service commits its upload but the answer never reaches the
// client; the user then deletes the file, either while the client still waits for that answer or
// once its retry has been refused because the name is taken by the very same content (the
// client's own upload). The feed reports the service's new file meanwhile. The file the user
// deleted never comes back: it is gone from both sides, and nothing was downloaded.
TEST_F(SyncFrameworkUserDataTest, AFileDeletedWhileTheAnswerOfItsUploadIsLostIsGoneOnBothSides) {
  struct Case {
    const char* name;
    bool delete_after_the_refused_retry;
  };
  for (const Case& c : {Case{"deleted while the answer is awaited", false},
                        Case{"deleted after the retry was refused", true}}) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("docs/") + (c.delete_after_the_refused_retry ? "late.txt" : "early.txt");
    local_service::FaultRule lost{.method = "POST", .path = "/api/2.0/files/content", .after_handling = true};
    lost.transport.drop = local_service::TransportFault::Drop::before_response;
    lost.hold = true;
    service->add_fault(lost);
    write(file, "made by the user");
    ASSERT_TRUE(wait_until([&] { return cloud_id(file).has_value() && service->held_answers() == 1; },
                           std::chrono::seconds(60)))
        << describe();
    const auto cloud_file = *cloud_id(file);
    // The feed's report of the new file has reached the client.
    ASSERT_TRUE(wait_until([&] { return cloud_caught_up(); }, std::chrono::seconds(60))) << describe();
    if (c.delete_after_the_refused_retry) {
      ASSERT_EQ(service->release_held_answers(), 1u);
      ASSERT_TRUE(service->wait_for_request(
          [&](const local_service::LoggedRequest& request) {
            return request.status == 409u && request.path.find("/files/content") != std::string::npos;
          },
          std::chrono::seconds(60)))
          << describe();
      std::filesystem::remove(local(file));
    } else {
      std::filesystem::remove(local(file));
      ASSERT_TRUE(wait_until([&] { return queued(framework().local_fs_adapter_id(), SyncEventType::DELETE, file); },
                             std::chrono::seconds(60)))
          << describe();
      ASSERT_EQ(service->release_held_answers(), 1u);
    }

    ASSERT_TRUE(wait_until_settled(std::chrono::seconds(120))) << describe();
    expect_converged();
    EXPECT_EQ(local_tree(), (std::vector<std::string>{"docs/", "docs/a.txt=alpha", "docs/b.txt=beta"})) << describe();
    EXPECT_EQ(content_downloads(cloud_file), 0u) << describe();
  }
}

}  // namespace
}  // namespace quarn
