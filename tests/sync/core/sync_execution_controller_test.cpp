#include "sync/core/sync_execution_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/configuration_fixture.h"
#include "support/engine_harness.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_event_executor_type.h"
#include "util/notification_center.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using test_support::EngineHarness;
using test_support::kLocal;
using test_support::kQuarn;
using test_support::MemorySide;
using testing::wait_until;
using T = SyncEventExecutorType;

// Side operations that wait at a gate until the test opens it, counting how many of each kind
// (folders are named "dir...", and run on command executors) are inside at once.
class Gate {
 public:
  MemorySide::Hook hook() {
    return [this](std::string_view operation, const std::string& name) {
      if (operation == "read") return;  // the source side's part of an upload
      const bool command = name.rfind("dir", 0) == 0;
      std::unique_lock lock(mutex_);
      int& inside = command ? command_inside_ : content_inside_;
      int& most = command ? command_most_ : content_most_;
      most = std::max(most, ++inside);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --inside;
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until exactly these many are inside (bounded); whether they are.
  bool reaches(int content, int command) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return content_inside_ == content && command_inside_ == command; });
  }
  int content_most() {
    std::lock_guard lock(mutex_);
    return content_most_;
  }
  int command_most() {
    std::lock_guard lock(mutex_);
    return command_most_;
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return content_inside_ + command_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int content_inside_ = 0, command_inside_ = 0, content_most_ = 0, command_most_ = 0;
};

class SyncExecutionControllerTest : public test_support::ConfigurationTest {
 protected:
  void post_communication(const std::string& adapter_id, std::string_view status) {
    NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification(adapter_id, status));
  }
};

TEST_F(SyncExecutionControllerTest, AtMostTheLimitOfContentEventsAndOneCommandEventRunPerSide) {
  EngineHarness engine(EngineHarness::Options{.local_content_executors = 3});
  Gate gate;
  engine.quarn().set_before_operation(gate.hook());
  // Three content executors, but a limit of two: a lower count only lowers the admission limit.
  engine.controller().set_executor_counts({{kLocal, {1, 2}}});
  EXPECT_EQ(engine.controller().executor_count(kLocal, T::FILE_CONTENT_SYNC_EVENTS), 3u);
  engine.start();

  MemorySide& local = engine.local();
  for (int i = 0; i < 3; ++i) engine.user_create(local, local.add_folder(local.root_id(), "dir" + std::to_string(i)));
  for (int i = 0; i < 8; ++i)
    engine.user_create(local, local.add_file(local.root_id(), "f" + std::to_string(i), "content " + std::to_string(i)));

  ASSERT_TRUE(gate.reaches(2, 1)) << engine.describe();
  gate.open();
  ASSERT_TRUE(engine.wait_until_settled()) << engine.describe();
  EXPECT_EQ(gate.content_most(), 2);
  EXPECT_EQ(gate.command_most(), 1);
  EXPECT_EQ(engine.quarn().tree(), local.tree()) << engine.describe();
  EXPECT_EQ(engine.last_sync_item_store().get_synced_item_count(), 12);  // the root and 11 items
}

TEST_F(SyncExecutionControllerTest, AFolderCreateRunsBeforeTheCreateOfItsFile) {
  EngineHarness engine;
  Gate gate;
  engine.quarn().set_before_operation(gate.hook());
  engine.start();
  MemorySide& local = engine.local();
  const ItemID folder = local.add_folder(local.root_id(), "dir docs");
  engine.user_create(local, folder);
  ASSERT_TRUE(gate.reaches(0, 1));  // the folder's CREATE is being replayed
  // The file's CREATE is queued while its folder's runs: a free content executor must not take it.
  engine.user_create(local, local.add_file(folder, "a.txt", "hello"));
  EXPECT_EQ(gate.inside(), 1);
  gate.open();
  ASSERT_TRUE(engine.wait_until_settled()) << engine.describe();
  EXPECT_EQ(engine.quarn().operations(), (std::vector<std::string>{"create dir docs", "create a.txt"}));
  EXPECT_EQ(engine.quarn().tree(), (std::vector<std::string>{"dir docs/", "dir docs/a.txt=hello"}));
}

TEST_F(SyncExecutionControllerTest, OfflineOnOneSidePausesBothSidesExecutorsAndOnlineResumesThem) {
  EngineHarness engine;
  engine.start();
  post_communication(kLocal, CommunicationStatus::OFFLINE);
  for (const std::string& adapter : {std::string(kLocal), std::string(kQuarn)})
    for (std::string_view type : {T::COMMAND_SYNC_EVENTS, T::FILE_CONTENT_SYNC_EVENTS})
      EXPECT_TRUE(engine.controller().reader_queue(adapter, type)->is_paused()) << adapter << " " << type;

  MemorySide& local = engine.local();
  MemorySide& quarn = engine.quarn();
  engine.user_create(local, local.add_file(local.root_id(), "up.txt", "1"));
  engine.user_create(quarn, quarn.add_folder(quarn.root_id(), "dir down"));
  // Every executor (1 + 2 per side) waits: none takes the ready events.
  for (const std::string& adapter : {std::string(kLocal), std::string(kQuarn)}) {
    auto command = engine.controller().reader_queue(adapter, T::COMMAND_SYNC_EVENTS);
    auto content = engine.controller().reader_queue(adapter, T::FILE_CONTENT_SYNC_EVENTS);
    ASSERT_TRUE(wait_until([&] { return command->waiting_readers() == 1 && content->waiting_readers() == 2; }));
    EXPECT_EQ(command->readers_inside() + content->readers_inside(), 0);
  }
  EXPECT_TRUE(local.operations().empty());
  EXPECT_TRUE(quarn.operations().empty());

  post_communication(kLocal, CommunicationStatus::ONLINE);
  ASSERT_TRUE(engine.wait_until_settled()) << engine.describe();
  EXPECT_EQ(quarn.tree(), (std::vector<std::string>{"dir down/", "up.txt=1"}));
  EXPECT_EQ(local.tree(), quarn.tree());
}

TEST_F(SyncExecutionControllerTest, APauseControlAndAnAuthenticationFailureEachHoldTheExecutorsUntilBothAreWithdrawn) {
  EngineHarness engine;
  engine.start();
  engine.controller().control(SyncControl::PAUSE);
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification(kQuarn, AuthenticationStatus::AUTH_FAILED));
  MemorySide& local = engine.local();
  engine.user_create(local, local.add_file(local.root_id(), "a.txt", "x"));
  engine.controller().control(SyncControl::RESUME);
  auto reader = engine.controller().reader_queue(kLocal, T::FILE_CONTENT_SYNC_EVENTS);
  EXPECT_TRUE(reader->is_paused());  // AUTH_FAILED is still recorded
  ASSERT_TRUE(wait_until([&] { return reader->waiting_readers() == 2; }));
  EXPECT_TRUE(engine.quarn().operations().empty());
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification(kQuarn, AuthenticationStatus::AUTH_READY));
  ASSERT_TRUE(engine.wait_until_settled()) << engine.describe();
  EXPECT_EQ(engine.quarn().tree(), (std::vector<std::string>{"a.txt=x"}));
}

// Four executors are stuck in side operations when STOP comes (the rest wait, paused): STOP ends
// every waiting one at once and gives the stuck ones one shared deadline, not one each. The stuck
// ones keep what they use alive: with the controller, the queues and the store dropped, they
// finish their events once let go.
TEST_F(SyncExecutionControllerTest, StopWhilePausedEndsEveryThreadWithinOneDeadline) {
  constexpr auto kTimeout = std::chrono::milliseconds(1000);
  EngineHarness engine(EngineHarness::Options{
      .local_content_executors = 8, .quarn_content_executors = 8, .thread_wait_timeout = Seconds(1.0)});
  Gate gate;
  engine.quarn().set_before_operation(gate.hook());
  engine.start();
  MemorySide& local = engine.local();
  for (int i = 0; i < 4; ++i) engine.user_create(local, local.add_file(local.root_id(), "f" + std::to_string(i), "x"));
  ASSERT_TRUE(gate.reaches(4, 0)) << engine.describe();
  engine.controller().control(SyncControl::PAUSE);
  post_communication(kQuarn, CommunicationStatus::OFFLINE);  // during the pause, as a side may

  const auto began = std::chrono::steady_clock::now();
  engine.stop(/*wait_for_threads=*/true);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 2 * kTimeout);  // one deadline for all, not 4 x 1 s
  EXPECT_GE(took, kTimeout - std::chrono::milliseconds(50));  // the stuck ones were waited for

  auto queue = engine.weak_queue(local);
  auto store = engine.weak_store();
  engine.drop_engine();
  EXPECT_FALSE(queue.expired());  // held by the stuck executors
  gate.open();
  ASSERT_TRUE(wait_until([&] { return queue.expired() && store.expired(); }));
  EXPECT_EQ(engine.quarn().tree(), (std::vector<std::string>{"f0=x", "f1=x", "f2=x", "f3=x"}));
}

TEST_F(SyncExecutionControllerTest, StopWhilePausedEndsTheWaitingExecutorsAtOnce) {
  EngineHarness engine(EngineHarness::Options{.thread_wait_timeout = Seconds(60)});
  engine.start();
  engine.controller().control(SyncControl::PAUSE);
  auto reader = engine.controller().reader_queue(kQuarn, T::FILE_CONTENT_SYNC_EVENTS);
  ASSERT_TRUE(wait_until([&] { return reader->waiting_readers() == 2; }));
  engine.stop(/*wait_for_threads=*/true);  // would wait 60 s for an executor it did not wake
  EXPECT_FALSE(engine.controller().has_live_executors());
  EXPECT_EQ(engine.controller().executor_count(kQuarn, T::FILE_CONTENT_SYNC_EVENTS), 0u);
}

TEST_F(SyncExecutionControllerTest, ExecutorsAreNamedBySideAndNumber) {
  EngineHarness engine(EngineHarness::Options{.local_content_executors = 1, .quarn_content_executors = 1});
  auto names = engine.controller().executor_names();
  ASSERT_EQ(names.size(), 4u);
  int local = 0, quarn = 0;
  for (const auto& name : names) {
    if (name.rfind("LocalExecutor-", 0) == 0) ++local;
    if (name.rfind("QuarnExecutor-", 0) == 0) ++quarn;
  }
  EXPECT_EQ(local, 2);
  EXPECT_EQ(quarn, 2);
}

// Both sides at once: 500 changes each way through 16 executors; run under ThreadSanitizer too.
TEST_F(SyncExecutionControllerTest, AThousandEventsAcrossSixteenExecutors) {
  EngineHarness engine(EngineHarness::Options{.local_content_executors = 7, .quarn_content_executors = 7});
  ASSERT_EQ(engine.controller().executor_names().size(), 16u);
  engine.start();
  MemorySide& local = engine.local();
  MemorySide& quarn = engine.quarn();
  for (int f = 0; f < 10; ++f) {
    const ItemID up = local.add_folder(local.root_id(), "dir up" + std::to_string(f));
    engine.user_create(local, up);
    const ItemID down = quarn.add_folder(quarn.root_id(), "dir down" + std::to_string(f));
    engine.user_create(quarn, down);
    for (int i = 0; i < 49; ++i) {
      engine.user_create(local, local.add_file(up, "u" + std::to_string(i), "up " + std::to_string(f * 100 + i)));
      engine.user_create(quarn, quarn.add_file(down, "d" + std::to_string(i), "down " + std::to_string(f * 100 + i)));
    }
  }
  ASSERT_TRUE(engine.wait_until_settled(Seconds(240))) << engine.describe();
  EXPECT_EQ(local.tree().size(), 1000u);
  EXPECT_EQ(local.tree(), quarn.tree());
  EXPECT_EQ(engine.last_sync_item_store().get_synced_item_count(), 1001);
}

}  // namespace
}  // namespace quarn
