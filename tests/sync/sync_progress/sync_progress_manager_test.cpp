/*
 * Drives a progress manager through notifications and reads back its time estimates, item counts
 * and completed files. An IN_PROGRESS status starts the sampling on both sides, transfer events
 * feed the byte figures and event state changes feed the item counts; COMPLETE clears them, while
 * PAUSED keeps the bytes. Time passes only when `sample_all` moves the clock and runs the captured
 * samplers, so a speed needs a start, then transfers, then a sample. The checks follow the posts
 * directly and so depend on delivery having finished when `notify` returns.
 */
#include "sync/sync_progress/sync_progress_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "conf/configuration.h"
#include "support/notification_recorder.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using test_support::LocalEvents;
using test_support::NotificationRecorder;
using S = SyncEventState;
using T = FileTransferEventType;

const std::string kLocalSide = "local_2";
const std::string kCloudSide = "quarn_3";

// A manager whose calculators run on a clock and a sampling the test drives.
class SyncProgressManagerTest : public ::testing::Test {
 protected:
  SyncProgressManagerTest()
      : manager_({kLocalSide, kCloudSide},
                 {.clock = [this] { return now_; },
                  .start_interval = [this](double, std::function<void()> sample) {
                    // One entry is added each time a calculator starts sampling, so two for a
                    // start of the manager. A stop removes none, so the size counts starts.
                    samplers_.push_back(std::move(sample));
                    return IntervalTimer{std::make_shared<Event>(), nullptr};
                  }}) {
    tracking_number::configure(8);
  }

  static void post_status(std::string_view status) {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(status, true);
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
  }
  // The item id is fixed at 1; transfers are told apart by side and `seq_no`, which the
  // notification takes after the size.
  static void post_transfer(const std::string& side, std::string_view type, std::int64_t seq_no, std::int64_t size) {
    NotificationCenter::get_shared_instance().notify(FileTransferProgressNotification(side, type, LocalItemID{1}, size, seq_no));
  }
  static void post_state(const std::shared_ptr<SyncEvent>& event, std::string_view new_state, std::string_view old_state) {
    NotificationCenter::get_shared_instance().notify(SyncEventStateChangedNotification(event, new_state, old_state));
  }
  void sample_all() {
    // The clock moves first, so that the samplers see 3 s elapsed: 300 bytes then mean 100 b/s.
    now_ += 3.0;
    for (auto& sample : samplers_) sample();
  }

  double now_ = 50.0;
  std::vector<std::function<void()>> samplers_;
  // Declared last, so the clock and the sampler list that its options refer to are set up before
  // it and outlive it.
  BasicSyncProgressManager manager_;
};

TEST_F(SyncProgressManagerTest, TheOverallTimeRemainingWaitsForBothSides) {
  post_status(SyncAppStatusValue::IN_PROGRESS);
  ASSERT_EQ(samplers_.size(), 2u);
  EXPECT_EQ(manager_.get_time_remaining(), 0);

  post_transfer(kLocalSide, T::FILE_STARTED, 1, 1000);
  post_transfer(kCloudSide, T::FILE_STARTED, 2, 600);
  // Both sides have bytes left but no measured speed, which gives no estimate rather than 0.
  EXPECT_EQ(manager_.get_time_remaining(), std::nullopt);

  post_transfer(kLocalSide, T::CHUNK_COMPLETED, 1, 300);  // 100 b/s: 7 s for the remaining 700
  sample_all();
  EXPECT_EQ(manager_.get_time_remaining(), std::nullopt);  // the cloud side is still calculating

  // Brings the local side down to 1000 - 600 = 400 bytes, which is 4 s at 100 b/s.
  post_transfer(kLocalSide, T::CHUNK_COMPLETED, 1, 300);
  post_transfer(kCloudSide, T::CHUNK_COMPLETED, 2, 300);  // 100 b/s: 3 s for the remaining 300
  sample_all();
  EXPECT_EQ(manager_.network_activity(kCloudSide), std::make_tuple(std::size_t{1}, std::int64_t{300}, std::optional<std::int64_t>(3)));
  EXPECT_EQ(manager_.network_activity(kLocalSide), std::make_tuple(std::size_t{1}, std::int64_t{400}, std::optional<std::int64_t>(4)));
  // The slower side decides: the longer of 4 s and 3 s.
  EXPECT_EQ(manager_.get_time_remaining(), 4);
}

TEST_F(SyncProgressManagerTest, ItemCountsFollowTheEventStates) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> calls;
  manager_.set_callback_when_items_remaining_changed(
      [&](std::int64_t remaining, std::int64_t total, std::int64_t completed) {
        calls.emplace_back(remaining, total, completed);
      });
  auto a = LocalEvents::edit(1, 0, "a.txt");
  auto b = LocalEvents::edit(2, 0, "b.txt");
  post_state(a, S::UNPROCESSED, S::NONE);
  post_state(b, S::UNPROCESSED, S::NONE);
  post_state(a, S::IN_PROCESS, S::UNPROCESSED);          // neither added nor completed
  post_state(a, S::UNPROCESSED, S::IN_PROCESS);          // back in the queue: not added again
  post_state(a, S::SUCCEEDED, S::IN_PROCESS);
  post_state(b, S::NONE, S::FAILED);                     // not completed twice
  post_state(b, S::FAILED, S::NONE);                     // a FAILED that follows NONE is not completed
  post_state(b, S::FAILED, S::IN_PROCESS);
  EXPECT_EQ(manager_.item_counts(), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  // Eight posts but four calls: the callback comes only when an item is added or completed.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> expected = {
      {1, 1, 0}, {2, 2, 0}, {1, 2, 1}, {0, 2, 2}};
  EXPECT_EQ(calls, expected);
}

TEST_F(SyncProgressManagerTest, TheEndOfABusyPeriodAnnouncesTheCompletedFilesOnlyWhenAsked) {
  NotificationRecorder<SyncCompleteUserNotification> recorder;
  // One manager serves both passes, so the second also starts from what the first COMPLETE left
  // behind.
  for (const bool announce : {false, true}) {
    SCOPED_TRACE(announce);
    ScopedConfigurationOverride setting("desktop_alert.sync_complete_notification", announce);
    post_status(SyncAppStatusValue::IN_PROGRESS);
    // Left unfinished, so that the zeros after COMPLETE come from clearing and not from a finished
    // transfer.
    post_transfer(kLocalSide, T::FILE_STARTED, 1, 1000);
    for (LocalItemID id : {1, 2, 3}) {
      post_state(LocalEvents::edit(id, 0, "file" + std::to_string(id) + ".txt"), S::SUCCEEDED, S::IN_PROCESS);
    }
    post_state(LocalEvents::edit(1, 0, "file1.txt"), S::SUCCEEDED, S::IN_PROCESS);  // the same file again
    post_state(LocalEvents::move(4, 0, "old.txt", 0, "new.txt"), S::SUCCEEDED, S::IN_PROCESS);  // not kept
    post_status(SyncAppStatusValue::COMPLETE);

    EXPECT_EQ(manager_.item_counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(manager_.network_activity(kLocalSide), std::make_tuple(std::size_t{0}, std::int64_t{0}, std::optional<std::int64_t>(0)));
    EXPECT_TRUE(manager_.completed_calculator().completed_items().empty());
  }
  const auto received = recorder.received();
  // Only the pass with the setting on announces anything. The names below lack new.txt because the
  // move was not kept.
  ASSERT_EQ(received.size(), 1u);
  std::set<std::string> names;
  for (const CompletedItem& item : received[0].completed_items()) {
    EXPECT_EQ(item.fs_id, kLocalSide);
    EXPECT_EQ(item.event_type, SyncEventType::EDIT);
    names.insert(item.filename);
  }
  EXPECT_EQ(names, (std::set<std::string>{"file1.txt", "file2.txt", "file3.txt"}));
}

TEST_F(SyncProgressManagerTest, OtherStatusesStopTheSamplingButKeepTheFigures) {
  post_status(SyncAppStatusValue::IN_PROGRESS);
  post_transfer(kLocalSide, T::FILE_STARTED, 1, 1000);
  post_status(SyncAppStatusValue::PAUSED);
  EXPECT_EQ(std::get<1>(manager_.network_activity(kLocalSide)), 1000);
  // Back to work: the calculators start sampling again.
  post_status(SyncAppStatusValue::IN_PROGRESS);
  // Two calculators, each started twice, since the pause ended the first sampling.
  EXPECT_EQ(samplers_.size(), 4u);
  // A side that was not given to the constructor has no figures and raises a KeyError.
  EXPECT_THROW(manager_.network_activity("local_8"), KeyError);
}

}  // namespace
}  // namespace quarn
