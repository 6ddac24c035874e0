// Starting, pausing, resuming and stopping the assembled engine, restarting it on the same
// databases, and what its construction does with the stores (reset, the roots, the root's inode).
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "desktop_utils/state_machine.h"
#include "sync/core/communication_watchdog.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_execution_controller.h"
#include "support/scoped_environment_variable.h"
#include "support/thread_test_utils.h"
#include "sync/framework/framework_fixture.h"
#include "sync/sync_progress/sync_progress_manager.h"

namespace quarn {
namespace {

using test_support::FrameworkOptions;
using test_support::FrameworkTest;

const std::string kListingPath = "/2.0/folders/0/items";

class SyncFrameworkControlTest : public FrameworkTest {
 protected:
  // Both roads once, so that the store holds synced pairs.
  void sync_a_few_items() {
    service->upload_file(alice, local_service::kRootId, "from-cloud.txt", "cloud");
    write("from-local.txt", "local");
    ASSERT_TRUE(wait_until_settled()) << describe();
    expect_converged();
  }
  std::string_view state_of(SyncControlFSM& component) { return component.control_state(); }
  std::shared_ptr<const LocalItemState> stored_local_root() {
    return std::dynamic_pointer_cast<const LocalItemState>(framework().last_sync_item_store().get_item_state_by_item_id(
        framework().local_fs_adapter_id(), ItemID(LocalItemID(0))));
  }
};

TEST_F(SyncFrameworkControlTest, AdapterIdsAreDrawnWithTheirParity) {
  build_framework();
  const std::regex local_id("local_([0-9]+)");
  const std::regex quarn_id("quarn_([0-9]+)");
  std::smatch match;
  const std::string local = framework().local_fs_adapter_id();
  const std::string quarn = framework().quarn_fs_adapter_id();
  EXPECT_EQ(framework().adapter(local).sync_api_class(), "LocalFSSyncAPI");
  EXPECT_EQ(framework().adapter(quarn).sync_api_class(), "Gen4QuarnFSSyncAPI");
  const auto cloud_root = framework().adapter(quarn).get_root_item_state();
  EXPECT_EQ(cloud_root->item_id(), std::optional<ItemID>(QuarnItemID("0", ItemType::FOLDER)));
  EXPECT_EQ(std::dynamic_pointer_cast<const QuarnItemState>(cloud_root)->owner_id(),
            std::optional<std::string>(std::to_string(alice)));
  ASSERT_TRUE(std::regex_match(local, match, local_id)) << local;
  const int local_number = std::stoi(match[1]);
  EXPECT_TRUE(local_number % 2 == 0 && local_number <= 200) << local;
  ASSERT_TRUE(std::regex_match(quarn, match, quarn_id)) << quarn;
  const int quarn_number = std::stoi(match[1]);
  EXPECT_TRUE(quarn_number % 2 == 1 && quarn_number <= 101) << quarn;
  EXPECT_EQ(framework().fs_adapter_ids(), (std::vector<std::string>{local, quarn}));
}

TEST_F(SyncFrameworkControlTest, PauseHoldsEveryTransferUntilResume) {
  build_framework();
  test_support::MonitorGates gates;
  start();
  sync_a_few_items();
  framework().control(SyncControl::PAUSE);
  EXPECT_EQ(state_of(framework()), SyncControlState::PAUSED);
  EXPECT_EQ(state_of(framework().execution_controller()), SyncControlState::PAUSED);
  for (const auto& id : framework().fs_adapter_ids())
    EXPECT_EQ(state_of(*framework().adapter(id).monitor()), SyncControlState::PAUSED) << id;
  EXPECT_EQ(state_of(framework().communication_watchdog()), SyncControlState::RUNNING) << "the watchdog is not told";
  service->clear_requests();

  write("while-paused.txt", "local edit");
  write("from-local.txt", "local, edited");
  service->upload_file(alice, local_service::kRootId, "cloud-while-paused.txt", "cloud edit");
  // Both sides have heard of the changes and hold them: the cloud monitor has read the feed to the
  // service's end, and each monitor's thread waits at its gate, closed by the pause (the local one,
  // woken by the local changes, has come to it since). What would send the transfers lies behind
  // those gates (the flushes that queue the events; the executors are paused as well), so nothing can
  // be sent later than now.
  auto held = [&](const std::string& id, const std::string& thread_name) {
    return framework().adapter(id).monitor()->gate_reasons().contains("SYNC_PAUSE") && gates.waiting(thread_name);
  };
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        return cloud_caught_up() && held(framework().local_fs_adapter_id(), "LocalFSMonitor") &&
               held(framework().quarn_fs_adapter_id(), "QuarnFSMonitor") && framework().has_remaining_work();
      },
      std::chrono::seconds(60)))
      << describe() << gates.describe() << "Cloud caught up: " << cloud_caught_up();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(content_downloads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(local("cloud-while-paused.txt")));

  framework().control(SyncControl::RESUME, {SyncControlFlag::PERFORM_FULL_SCAN});
  EXPECT_EQ(state_of(framework().execution_controller()), SyncControlState::RUNNING);
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
  EXPECT_EQ(read("cloud-while-paused.txt"), "cloud edit");
}

TEST_F(SyncFrameworkControlTest, StopEndsEveryEngineThreadWithinOneDeadline) {
  build_framework();
  start();
  sync_a_few_items();
  const auto began = std::chrono::steady_clock::now();
  stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_FALSE(framework().has_live_threads());
  EXPECT_LT(took, Configuration::get_shared_instance().get_double("client.thread_wait_timeout") + 1.0);
  EXPECT_EQ(state_of(framework()), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);

  // A second stop does nothing; a stopped framework is never started again.
  stop();
  EXPECT_THROW(framework().control(SyncControl::START), StateMachineError);
}

// With WAIT_FOR_FINISH_WORK the monitors stop first and what is queued is carried out before the
// executors stop.
TEST_F(SyncFrameworkControlTest, AStopThatWaitsForTheWorkFinishesWhatIsQueued) {
  build_framework(FrameworkOptions{.thread_wait_timeout = Seconds(60)});
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  // Slow uploads, so that the five events are still queued when the stop begins.
  local_service::FaultRule slow{.method = "POST", .path = "/api/2.0/files/content", .times = -1};
  slow.transport.delay = std::chrono::milliseconds(1500);
  service->add_fault(slow);
  for (int i = 0; i < 5; ++i) write(fmt::format("late-{}.txt", i), "late");
  auto& queue = framework().sync_event_queue(framework().local_fs_adapter_id());
  ASSERT_TRUE(quarn::testing::wait_until([&] { return queue.queued_events().size() == 5; }, std::chrono::seconds(30)))
      << describe();
  stop({SyncControlFlag::WAIT_FOR_FINISH_WORK, SyncControlFlag::WAIT_FOR_THREAD_STOP});
  EXPECT_TRUE(queue.queued_events().empty()) << describe();
  EXPECT_EQ(requests_to("POST", "/api/2.0/files/content").size(), 5u);
  EXPECT_FALSE(framework().has_live_threads());
}

// The run mode is read once, by the framework: its adapters' facade follows it whatever the
// environment says later; a mode the program does not know is refused.
TEST_F(SyncFrameworkControlTest, TheRunModeIsTheFrameworksOwn) {
  test_support::ScopedEnvironmentVariable mode("SYNC_MODE", "QUARN_DESKTOP");
  build_framework(FrameworkOptions{.run_mode = std::string(Modes::GEN4)});
  auto& quarn = dynamic_cast<QuarnFSAdapter&>(framework().adapter(framework().quarn_fs_adapter_id()));
  EXPECT_EQ(&quarn.quarn_api()->mode(), &QuarnServerAPIMode::gen4());
  destroy_framework();

  test_support::ScopedEnvironmentVariable bogus("SYNC_MODE", "drive");
  EXPECT_THROW(build_framework(), InvalidSyncModeError);
}

TEST_F(SyncFrameworkControlTest, ARestartGoesOnFromTheStoredFeedPosition) {
  build_framework();
  start();
  sync_a_few_items();
  ASSERT_EQ(requests_to("GET", kListingPath).size() > 0, true) << "the first start lists the account";
  destroy_framework();
  service->clear_requests();

  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(requests_to("GET", kListingPath).size(), 0u) << "no listing after a restart";
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(content_downloads(), 0u);
  expect_converged();

  // Changes made while the engine was away arrive after the next restart.
  destroy_framework();
  service->upload_file(alice, local_service::kRootId, "while-away.txt", "away");
  write("from-local.txt", "local, edited while away");
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
  EXPECT_EQ(requests_to("GET", kListingPath).size(), 0u);
}

TEST_F(SyncFrameworkControlTest, ResetDbEmptiesEveryStoreBeforeAnythingReadsThem) {
  build_framework();
  start();
  sync_a_few_items();
  destroy_framework();

  build_framework(FrameworkOptions{.reset_db = true});
  EXPECT_EQ(framework().last_sync_item_count(), 1) << "only the new root pair is stored";
  service->clear_requests();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_GT(requests_to("GET", kListingPath).size(), 0u) << "the cloud monitor's position was wiped";
  expect_converged();
}

TEST_F(SyncFrameworkControlTest, TheRootsAreStoredAgainOnlyWhenTheSyncFolderInodeChanged) {
  build_framework();
  start();
  sync_a_few_items();
  const auto first = stored_local_root();
  ASSERT_TRUE(first && first->native_id());
  EXPECT_EQ(first->native_id()->inode, static_cast<std::uint64_t>(root_inode_));
  destroy_framework();

  // The same inode: the stored root stays as it was (its times included).
  std::filesystem::last_write_time(root_, std::filesystem::last_write_time(root_) + std::chrono::hours(1));
  build_framework();
  EXPECT_EQ(stored_local_root()->content_updated_at(), first->content_updated_at());
  destroy_framework();

  // The sync folder was made again: both roots are stored again with the new inode.
  root_inode_ += 1000;
  set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, root_inode_);
  build_framework();
  EXPECT_EQ(stored_local_root()->native_id()->inode, static_cast<std::uint64_t>(root_inode_));
  EXPECT_GT(framework().last_sync_item_count(), 0) << "the tree below the roots is kept";
}

TEST_F(SyncFrameworkControlTest, QueriesOfSyncedItems) {
  build_framework();
  start();
  sync_a_few_items();
  LocalOSFS fs(root_.string());
  const auto native_id = fs.extended_api().get_file_info_from_path("from-cloud.txt", false).native_id;
  const auto info = framework().quarn_info_for_local_native_id(native_id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(std::get<0>(*info), ItemType::FILE);
  EXPECT_EQ(std::get<1>(*info), std::to_string(*cloud_id("from-cloud.txt")));
  EXPECT_EQ(std::get<2>(*info), std::optional<std::string>("0")) << "the service root is the parent";
  EXPECT_EQ(framework().local_path_from_quarn_native_id(QuarnNativeID(std::get<1>(*info), ItemType::FILE)),
            std::optional<std::string>("from-cloud.txt"));

  framework().control(SyncControl::PAUSE);
  write("unsynced.txt", "x");
  const auto unknown = fs.extended_api().get_file_info_from_path("unsynced.txt", false).native_id;
  EXPECT_FALSE(framework().quarn_info_for_local_native_id(unknown).has_value());

  // Uploads are the local side's transfers, downloads the cloud side's.
  EXPECT_EQ(framework().get_network_activity(NetworkActivityType::UPLOADS),
            framework().sync_progress_manager().network_activity(framework().local_fs_adapter_id()));
  EXPECT_EQ(framework().get_network_activity(NetworkActivityType::DOWNLOADS),
            framework().sync_progress_manager().network_activity(framework().quarn_fs_adapter_id()));
}

}  // namespace
}  // namespace quarn
