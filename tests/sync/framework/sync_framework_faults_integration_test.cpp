// The assembled engine when the service goes away in the middle of many transfers, and when it
// refuses the session's token: it pauses itself, recovers when the service (or a renewed token)
// comes back, and converges.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/thread_test_utils.h"
#include "sync/core/communication_watchdog.h"
#include "util/status_change_notifications.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_execution_controller.h"
#include "sync/framework/framework_fixture.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::FrameworkTest;

class SyncFrameworkFaultTest : public FrameworkTest {
 protected:
  bool executors_paused() {
    for (const auto& id : framework().fs_adapter_ids()) {
      for (std::string_view kind : {SyncEventExecutorType::COMMAND_SYNC_EVENTS, SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS})
        if (!framework().execution_controller().reader_queue(id, kind)->is_paused()) return false;
    }
    return true;
  }
  std::string_view cloud_status() {
    return framework().communication_watchdog().communication_status(framework().quarn_fs_adapter_id());
  }
  // 50 files on each side, to travel to the other.
  void start_transfers() {
    const auto inbox = service->create_folder(alice, local_service::kRootId, "inbox");
    const auto inbox_id = std::stoll(inbox["id"].get<std::string>());
    for (int i = 0; i < 50; ++i) {
      write(fmt::format("outbox/local-{:02}.txt", i), fmt::format("local file {}", i));
      service->upload_file(alice, inbox_id, fmt::format("cloud-{:02}.txt", i), fmt::format("cloud file {}", i));
    }
  }
};

TEST_F(SyncFrameworkFaultTest, AnUnreachableServicePausesTheEngineUntilItReturns) {
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  start_transfers();
  ASSERT_TRUE(wait_until([&] { return uploads() + content_downloads() >= 5; }, std::chrono::seconds(60))) << describe();

  service->go_offline();
  ASSERT_TRUE(wait_until([&] { return cloud_status() == CommunicationStatus::OFFLINE; }, std::chrono::seconds(60)))
      << describe();
  EXPECT_TRUE(wait_until([&] { return executors_paused(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(20));
  EXPECT_EQ(cloud_status(), CommunicationStatus::OFFLINE);
  EXPECT_TRUE(executors_paused());

  service->go_online();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return cloud_status() == CommunicationStatus::ONLINE; }, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(10)) << "the watchdog polls every 3 s";
  EXPECT_TRUE(wait_until([&] { return !executors_paused(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until_settled(std::chrono::seconds(120))) << describe();
  expect_converged();
  EXPECT_EQ(local_tree().size(), 102u) << describe();
}

TEST_F(SyncFrameworkFaultTest, ARefusedTokenPausesTheEngineUntilTheSessionIsRenewed) {
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  service->expire_access_token(token);
  start_transfers();

  ASSERT_TRUE(wait_until([&] { return executors_paused(); }, std::chrono::seconds(60))) << describe();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(executors_paused()) << "nothing resumes before the renewal";

  // The renewal: a new token for the session, announced through the cloud configuration.
  token = service->issue_tokens("alice@example.com").access_token;
  session_->set(token);
  quarn_config_->set("quarn_auth_token", "renewed");
  EXPECT_TRUE(wait_until([&] { return !executors_paused(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until_settled(std::chrono::seconds(120))) << describe();
  expect_converged();
  EXPECT_EQ(local_tree().size(), 102u) << describe();
}

}  // namespace
}  // namespace quarn
