// The application's handle on the engine, against the real framework on the loopback service: the
// run states it posts (and the application status they drive), what its queries forward, the
// remembered answers it installs, the items info provider over it, and the emergency stop.
#include "app/sync_framework_controller.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/authentication_notifications.h"
#include "app/controller_fixture.h"
#include "app/local_items_info_provider.h"
#include "app/question_prefs.h"
#include "app/sync_app_status.h"
#include "app/sync_framework_status_notification.h"
#include "oracle_messages/message_prototypes.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/item_status_reason.h"
#include "platform/local_os_fs/local_os_fs.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;

// Drives the controller over a real framework and compares what it posts, returns and installs
// with the framework's own answers. The tests that sync call set_file_system_state() before
// start_sync_framework(), then wait until the work has settled before they compare. Run states
// travel as notifications, which a recorder collects and a SyncAppStatus turns into the
// application's status. Remembered answers go through the oracle and the process-wide preferences,
// which is why the teardown clears the one these tests set.
class SyncFrameworkControllerTest : public test_support::ControllerTest {
 protected:
  // The steps here come before the base class's teardown. The emergency stop test has already
  // dropped the controller by then, and a second reset() of the empty pointer does nothing.
  void TearDown() override {
    controller_.reset();
    // The process's preferences keep their cache across tests: leave no remembered answer behind.
    set_preference(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER, PreferenceValue());
    ControllerTest::TearDown();
  }

  // The settled framework and the application status are two separate waits, since the status may
  // follow a moment later. If the first wait fails the second is not tried, and the result is
  // false.
  bool settled_with_status(const SyncAppStatus& status, std::string_view expected) {
    return wait_until_settled() && quarn::testing::wait_until([&] { return status.current_status() == expected; });
  }

  // Reduces the notifications to their status names, so that one comparison covers the order, the
  // repeats and any state too many.
  static std::vector<std::string_view> statuses_of(const std::vector<SyncFrameworkStatusNotification>& received) {
    std::vector<std::string_view> statuses;
    for (const auto& n : received) statuses.push_back(n.framework_status());
    return statuses;
  }

};

TEST_F(SyncFrameworkControllerTest, StartPauseResumeAndStopPostTheRunStatesInOrder) {
  // Both recorders have to exist before the controller, because its constructor already posts
  // NOT_STARTED.
  NotificationRecorder<SyncFrameworkStatusNotification> framework_statuses;
  NotificationRecorder<SyncAppStatusNotification> app_statuses;
  SyncAppStatus status;
  // The login is posted by hand once SyncAppStatus exists to hear it. With a user but no running
  // framework the status is SETUP, and it stays so after the NOT_STARTED of the constructor.
  NotificationCenter::get_shared_instance().notify(UserLoggedInNotification(std::to_string(alice), "FakeEnterpriseID"));
  EXPECT_EQ(status.current_status(), SyncAppStatusValue::SETUP);

  SyncFrameworkController& controller = build_controller();
  EXPECT_EQ(statuses_of(framework_statuses.received()),
            std::vector<std::string_view>{SyncFrameworkStatusValue::NOT_STARTED})
      << "posted before the constructor returned";
  EXPECT_TRUE(controller.sync_framework_initialized());
  EXPECT_EQ(status.current_status(), SyncAppStatusValue::SETUP);
  EXPECT_EQ(cleanups_.size(), 1u) << "the emergency stop is registered";

  controller.set_file_system_state();
  // Made before the start, so that it is in place when the monitor's thread first comes to a gate.
  test_support::MonitorGates gates;
  controller.start_sync_framework();
  EXPECT_EQ(framework().control_state(), SyncControlState::RUNNING);
  write("docs/a.txt", "hello");
  ASSERT_TRUE(settled_with_status(status, SyncAppStatusValue::COMPLETE)) << describe() << status.current_status();
  expect_converged();

  controller.pause_sync_framework();
  EXPECT_EQ(framework().control_state(), SyncControlState::PAUSED);
  // Read without a wait: the pause has to have reached the application status by the time the call
  // returns.
  EXPECT_EQ(status.current_status(), SyncAppStatusValue::PAUSED);
  write("docs/b.txt", "while paused");
  // The local side has heard of the file and holds it: its monitor's thread, woken by the change, has
  // come to its gate, closed by the pause, behind which lies what would upload it.
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        // Both parts are needed: the pause must be among the reasons that close the gate, and the
        // thread must have arrived there. A closed gate alone would not show that the new file was
        // noticed.
        auto& monitor = *framework().adapter(framework().local_fs_adapter_id()).monitor();
        return monitor.gate_reasons().contains("SYNC_PAUSE") && gates.waiting("LocalFSMonitor");
      },
      std::chrono::seconds(60)))
      << describe() << gates.describe();
  EXPECT_EQ(status.current_status(), SyncAppStatusValue::PAUSED) << "a paused framework is never anything else";
  // This says something only because of the wait above; without it, the file might be missing from
  // the cloud merely because nobody had seen it yet.
  EXPECT_FALSE(cloud_id("docs/b.txt").has_value());

  controller.resume_and_full_scan_framework();
  EXPECT_EQ(framework().control_state(), SyncControlState::RUNNING);
  // Which status follows the resume depends on how far the scan has got, so only the end of PAUSED
  // is checked here; COMPLETE is waited for next.
  EXPECT_NE(status.current_status(), SyncAppStatusValue::PAUSED);
  ASSERT_TRUE(settled_with_status(status, SyncAppStatusValue::COMPLETE)) << describe() << status.current_status();
  expect_converged();

  // The state and the threads are checked with no wait in between, so the stop may return only
  // once the framework's threads have ended.
  controller.stop_sync_framework();
  EXPECT_EQ(framework().control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
  EXPECT_FALSE(framework().has_live_threads());
  // Four entries for five steps: RUNNING stands there twice, for the start and for the resume, and
  // the stop adds none.
  EXPECT_EQ(statuses_of(framework_statuses.received()),
            (std::vector<std::string_view>{SyncFrameworkStatusValue::NOT_STARTED, SyncFrameworkStatusValue::RUNNING,
                                           SyncFrameworkStatusValue::PAUSED, SyncFrameworkStatusValue::RUNNING}))
      << "the stop posts nothing";

  // The application status went to PAUSED once, from COMPLETE, and left it at the resume.
  std::vector<std::string_view> posted;
  for (const auto& n : app_statuses.received()) posted.push_back(n.current_status());
  const auto paused = std::find(posted.begin(), posted.end(), SyncAppStatusValue::PAUSED);
  ASSERT_NE(paused, posted.end()) << fmt::format("{}", fmt::join(posted, ", "));
  EXPECT_EQ(std::count(posted.begin(), posted.end(), SyncAppStatusValue::PAUSED), 1);
  // Guards the step back below: if PAUSED were the first status posted, paused - 1 would point
  // before the list.
  ASSERT_NE(paused, posted.begin());
  EXPECT_EQ(*(paused - 1), SyncAppStatusValue::COMPLETE);
}

TEST_F(SyncFrameworkControllerTest, QueriesForwardToTheFramework) {
  SyncFrameworkController& controller = build_controller();
  controller.set_file_system_state();
  controller.start_sync_framework();
  // One file from each side, so that the queries below have an upload as well as a download behind
  // them.
  service->upload_file(alice, local_service::kRootId, "from-cloud.txt", "cloud");
  write("from-local.txt", "local");
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();

  EXPECT_EQ(controller.sync_root_sys_path(), root_.string());
  EXPECT_FALSE(controller.has_remaining_work_sync_framework());
  EXPECT_EQ(controller.synced_item_count(), framework().last_sync_item_count());
  // Two files were made; the check sets a lower bound only, so the count may take in other items.
  EXPECT_GE(controller.synced_item_count(), 2);
  EXPECT_EQ(controller.problem_items(), framework().problem_items());
  for (std::string_view activity : {NetworkActivityType::UPLOADS, NetworkActivityType::DOWNLOADS}) {
    const auto [items, bytes, seconds] = framework().get_network_activity(activity);
    // The framework may have no estimate of the seconds left, which the controller reports as -1:
    // (0, 0, nothing) becomes (0, 0, -1).
    EXPECT_EQ(controller.get_network_activity(activity),
              (std::tuple<std::size_t, std::int64_t, std::int64_t>{items, bytes, seconds.value_or(-1)}))
        << activity;
  }
  EXPECT_EQ(controller.get_time_remaining(), framework().get_time_remaining());
  // Addresses are compared, so the controller must hand out the framework's own objects and not
  // copies.
  EXPECT_EQ(&controller.sync_progress_manager(), &framework().sync_progress_manager());
  EXPECT_EQ(controller.icon_overlay_provider(), &framework().icon_overlay_provider());

  LocalOSFS fs(root_.string());
  // The identity is read from the disk, independently of the engine, with a path relative to the
  // sync root.
  const auto native_id = fs.extended_api().get_file_info_from_path("from-cloud.txt", false).native_id;
  const auto quarn = controller.quarn_info_for_local_native_id(native_id);
  ASSERT_TRUE(quarn.has_value());
  EXPECT_EQ(quarn->item_type, ItemType::FILE);
  // Cloud ids are handed out as decimal text. The file was uploaded into the service's root
  // folder, hence the parent "0".
  EXPECT_EQ(quarn->quarn_id, std::to_string(*cloud_id("from-cloud.txt")));
  EXPECT_EQ(quarn->quarn_parent_id, std::optional<std::string>("0"));
  EXPECT_EQ(controller.local_path_from_quarn_native_id(QuarnNativeID(quarn->quarn_id, ItemType::FILE)),
            std::optional<std::string>("from-cloud.txt"));
  // The drive names the file by its inode and kind alone: found whatever its creation time.
  const auto by_inode = controller.quarn_info_for_local_inode(native_id.inode, native_id.native_item_type);
  ASSERT_TRUE(by_inode.has_value());
  EXPECT_EQ(by_inode->quarn_id, quarn->quarn_id);
  EXPECT_EQ(by_inode->quarn_parent_id, quarn->quarn_parent_id);
  // The kind is part of the key: the right inode asked for as a folder finds nothing.
  EXPECT_FALSE(controller.quarn_info_for_local_inode(native_id.inode, NativeItemType::FOLDER).has_value());
  // The lookup by the full native id also compares the creation time, so the same inode and kind
  // without one is no match. Where the file system gives no creation time the two ids would be
  // equal and the lookup would succeed, so the check is left out.
  if (native_id.content_created_at) {
    EXPECT_FALSE(controller.quarn_info_for_local_native_id(
                                LocalNativeID{native_id.inode, native_id.native_item_type, std::nullopt})
                     .has_value());
  }
  // A path without an item still gets an answer: synced, syncable and locked by nobody.
  const auto unknown = controller.sync_info_for_local_item_path("no/such/item.txt");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->sync_status, std::optional<int>(ItemSyncStatus::SYNCED));
  EXPECT_EQ(unknown->not_synced_reason, std::optional<std::string>(ItemStatusReason::SYNCABLE));
  EXPECT_EQ(unknown->lock_owner, LockOwner::NONE);

  // The first half of the pair tells whether the key exists and the second holds its value; an
  // unknown key gives false and no value.
  EXPECT_EQ(controller.inspect_config("client.app_version").first, true);
  EXPECT_EQ(controller.inspect_config("client.app_version").second,
            std::optional<ConfigValue>(ConfigValue(controller.get_app_version_number())));
  EXPECT_EQ(controller.inspect_config("client.no_such_key"), (std::pair<bool, std::optional<ConfigValue>>{false, {}}));
  controller.set_top_down_delete_wait_time(2.5);
  EXPECT_EQ(Configuration::get_shared_instance().get_double("app.top_down_delete_hold_seconds"), 2.5);
  // The configuration is shared by the whole process, so the 2.5 is not left for the tests that
  // follow.
  Configuration::get_shared_instance().set("app.top_down_delete_hold_seconds", ConfigValue(1.0));
  EXPECT_EQ(controller.logged_in_user_id(), std::optional<std::string>(std::to_string(alice)));
  set_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN, true);
  EXPECT_TRUE(controller.user_is_currently_logged_in());
  // The dump returns nothing to compare; the two calls show that it gets through with either value
  // of its flag.
  controller.dump_sync_framework_state(true);
  controller.dump_sync_framework_state(false);
}

TEST_F(SyncFrameworkControllerTest, InstalledAnswersReplaceTheRememberedOne) {
  SyncFrameworkController& controller = build_controller();
  // Asks the question anew and does not wait. With no answerer installed the answer is not ready,
  // which is returned as no value; an installed answerer has it ready at once.
  const auto ask = [&] {
    const AnswerPtr answer =
        oracle_.ask(std::make_shared<const UserMessage>(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), "Shared"));
    return answer->is_ready() ? std::optional<QuestionResult>(answer->result()) : std::nullopt;
  };
  // An unknown name is refused with false and leaves the question open, as the next line shows.
  // This differs from a known question that has no preference, which throws.
  EXPECT_FALSE(controller.install_auto_answerer("NO_SUCH_QUESTION", true));
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_TRUE(controller.install_auto_answerer("UNSYNC_OR_DELETE_FOLDER", true));
  EXPECT_EQ(ask(), QuestionResult(true));
  EXPECT_TRUE(controller.install_auto_answerer("UNSYNC_OR_DELETE_FOLDER", false)) << "a second answer replaces the first";
  EXPECT_EQ(ask(), QuestionResult(false));
  // The answer is also stored as a preference, and the second one overwrites the first there as
  // well.
  EXPECT_EQ(get_preference(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER), PreferenceValue(false));
  EXPECT_THROW(controller.install_auto_answerer("EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR", true), KeyError)
      << "a question without a preference cannot be remembered";
}

TEST_F(SyncFrameworkControllerTest, TheItemsInfoProviderAnswersThroughTheController) {
  LocalItemsInfoProvider provider;
  EXPECT_THROW(provider.item_info_for_local_sys_path(local("a.txt").string()), std::runtime_error)
      << "no controller yet";
  SyncFrameworkController& controller = build_controller();
  // The deleter does nothing because controller_ keeps the ownership. The provider is local to the
  // test body, so it is gone before the teardown resets the controller.
  provider.set_controller(std::shared_ptr<const LocalItemsInfoController>(controller_.get(), [](auto*) {}));
  controller.set_file_system_state();
  controller.start_sync_framework();
  write("docs/a.txt", "hello");
  ASSERT_TRUE(wait_until_settled()) << describe();

  const LocalItemInfo synced = provider.item_info_for_local_sys_path(local("docs/a.txt").string());
  EXPECT_EQ(synced.item_type, std::optional<ItemType>(ItemType::FILE));
  // Seen from a local item the opposite side is the cloud, so both ids are the service's: that of
  // the file and that of its folder "docs".
  EXPECT_EQ(synced.opposite_fs_id, std::optional<std::string>(std::to_string(*cloud_id("docs/a.txt"))));
  EXPECT_EQ(synced.opposite_fs_parent_id, std::optional<std::string>(std::to_string(*cloud_id("docs"))));
  EXPECT_EQ(synced.item_status, std::optional<int>(SyncIconOverlay::Synced));
  EXPECT_EQ(synced.sync_status, std::nullopt) << "with the item status tracker only the overlay is given";

  // A path outside the sync folder: no cloud fields, and the overlay the framework gives such paths.
  const std::filesystem::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "o";
  const LocalItemInfo foreign = provider.item_info_for_local_sys_path(outside.string());
  EXPECT_EQ(foreign.opposite_fs_id, std::nullopt);
  // The expected value is asked of the framework and not written out, so the test holds whatever
  // overlay such paths are given.
  EXPECT_EQ(foreign.item_status,
            std::optional<int>(framework().icon_overlay_provider().overlay_for_sys_path(outside.string())));
}

TEST_F(SyncFrameworkControllerTest, TheEmergencyStopStopsTheFrameworkAndPostsNothing) {
  SyncFrameworkController& controller = build_controller();
  controller.set_file_system_state();
  controller.start_sync_framework();
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_EQ(cleanups_.size(), 1u);
  // Made after the start has settled, so that its count covers the clean-up alone.
  NotificationRecorder<SyncFrameworkStatusNotification> framework_statuses;
  // Calls the registered clean-up directly; the stop must be complete when it returns, since the
  // state is read at once.
  cleanups_.front()();
  EXPECT_EQ(framework().control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
  EXPECT_EQ(framework_statuses.count(), 0u);

  // Once the controller and the framework are gone, the clean-up does nothing.
  controller_.reset();
  destroy_framework();
  // The clean-up is still in the list after both objects are gone, so it has to notice their
  // absence before it uses either.
  cleanups_.front()();
}

}  // namespace
}  // namespace quarn
