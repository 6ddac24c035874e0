// The assembled engine when the service goes away in the middle of many transfers, and when it
// refuses the session's token: it pauses itself, recovers when the service (or a renewed token)
// comes back, and converges.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "desktop_utils/log/record.h"
#include "support/thread_test_utils.h"
#include "sync/core/communication_watchdog.h"
#include "util/status_change_notifications.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_execution_controller.h"
#include "sync/framework/framework_fixture.h"
#include "util/network/network_layer.h"
#include "util/network/proxy_source.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::FrameworkTest;

// The proxy source of the engine's network layer (every request is sent direct): the layer asks it
// for the proxy of each request it sends, on the sending thread, so it counts the online checks the
// communication watchdog sends (its HEAD of the ping address, on its own thread). The watchdog sends
// its next check only after the one before answered offline and its 3 s wait ended.
class WatchdogCheckCounter final : public ProxySource {
 public:
  explicit WatchdogCheckCounter(std::string ping_url) : ping_url_(std::move(ping_url)) {}
  std::string get_proxy_servers(const std::string& target_url) override {
    if (target_url == ping_url_ && log::current_thread_name_for_log() == "CommunicationWatchdog") ++checks_;
    return "";
  }
  void refresh_proxy_settings() override {}
  std::uint64_t checks() const { return checks_.load(); }

 private:
  const std::string ping_url_;
  std::atomic<std::uint64_t> checks_{0};
};

class SyncFrameworkFaultTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    watchdog_checks_ = std::make_shared<WatchdogCheckCounter>(service->base_url() + "ping");
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.proxies = watchdog_checks_;
    options.random = [] { return 0.5; };
    network_ = std::make_shared<NetworkLayer>(options);
  }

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

  std::shared_ptr<WatchdogCheckCounter> watchdog_checks_;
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
  // The engine stays paused while the service is away: seven more online checks of the watchdog
  // answer offline (the eighth is sent only once the seventh has), seven of its 3 s waits (21 s at
  // least), and neither they nor the failed transfers' retries bring the side back or resume an
  // executor.
  const std::uint64_t checks = watchdog_checks_->checks();
  ASSERT_TRUE(wait_until([&] { return watchdog_checks_->checks() >= checks + 8; }, std::chrono::seconds(120)))
      << describe();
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
  // Nothing resumes before the renewal. Once the refused request's result has been handled, and
  // whatever waited for a retry has been sent back, every event of both queues waits UNPROCESSED for
  // an executor: nothing of the engine is left to act but the paused executors.
  const auto every_event_waits_for_an_executor = [&] {
    std::size_t events = 0;
    for (const auto& id : framework().fs_adapter_ids()) {
      for (const auto& event : framework().sync_event_queue(id).queued_events()) {
        if (!event->event_state().is(SyncEventState::UNPROCESSED)) return false;
        ++events;
      }
    }
    return events > 0;
  };
  ASSERT_TRUE(wait_until(every_event_waits_for_an_executor, std::chrono::seconds(60))) << describe();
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
