/*
 * Checks the cycle of a DiskFullPause: a report of a full disk pauses, a thread then reads the
 * free space of the database's folder again and again, and enough room resumes. The fixture
 * supplies the free space and the change callback, both of which touch its fields under mutex_,
 * while a recorder collects the notifications. Each test waits for a notification count before it
 * looks at the changes, and stops the pause before it ends, since the callbacks point into the
 * fixture.
 */
#include "sync/core/disk_full_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

constexpr std::uint64_t kRoom = 4096;

// A pause over a disk whose free space the test sets; it reads the space every millisecond.
class DiskFullPauseTest : public ::testing::Test {
 protected:
  // Without an argument the space comes from free_, which starts at 0, so the disk stays full
  // until a test sets it. The pause is returned already started.
  std::shared_ptr<DiskFullPause> make_pause(std::function<std::uint64_t()> free_space = {}) {
    if (!free_space) free_space = [this] { return free_.load(); };
    auto pause = std::make_shared<DiskFullPause>(DiskFullPause::Options{
        .on_change =
            [this](bool full) {
              std::lock_guard lock(mutex_);
              changes_.push_back(full);
              // Notes how many reads had begun when the resume came, which tells the read that
              // caused it.
              if (!full) resumed_after_reads_ = reads_.load();
            },
        .free_space =
            [this, free_space](const std::filesystem::path& folder) {
              ++reads_;
              // The lock is held while free_space() runs, so nothing that a test's function calls
              // may lock mutex_ again on this thread.
              std::lock_guard lock(mutex_);
              read_folders_.push_back(folder.string());
              return free_space();
            },
        .room_to_resume = kRoom,
        .check_interval = Seconds(0.001)});
    pause->control(SyncControl::START);
    return pause;
  }

  std::vector<bool> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  std::atomic<std::uint64_t> free_{0};
  std::atomic<int> reads_{0};
  mutable std::mutex mutex_;
  std::vector<bool> changes_;
  std::vector<std::string> read_folders_;
  int resumed_after_reads_ = 0;  // guarded by mutex_
  test_support::NotificationRecorder<DiskFullNotification> notifications_;
};

TEST_F(DiskFullPauseTest, ReportsPauseOnceAndTheResumeWaitsForTheRoomOfTheirFolder) {
  const auto pause = make_pause();
  pause->on_database_disk_full("/data/Quarn Sync/sync.db");
  // A second database in the same folder reports while the pause lasts: neither another change nor
  // another notification may follow.
  pause->on_database_disk_full("/data/Quarn Sync/monitor_state.db");
  ASSERT_TRUE(notifications_.wait_for_count(1));
  EXPECT_TRUE(notifications_.received()[0].full());
  EXPECT_EQ(notifications_.received()[0].folder(), "/data/Quarn Sync");

  free_ = kRoom - 1;
  const int reads = reads_.load();
  // One byte is missing, and three more reads give the pause the chance to resume wrongly.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return reads_.load() >= reads + 3; }));
  EXPECT_EQ(changes(), std::vector<bool>{true}) << "resumed without room";

  // Exactly the required room is enough: 4095 keeps the pause, 4096 ends it.
  free_ = kRoom;
  ASSERT_TRUE(notifications_.wait_for_count(2));
  EXPECT_FALSE(notifications_.received()[1].full());
  EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
  {
    std::lock_guard lock(mutex_);
    for (const std::string& folder : read_folders_) EXPECT_EQ(folder, "/data/Quarn Sync");
  }

  // A report after the resume starts a new cycle with its own notification.
  pause->on_database_disk_full("/data/Quarn Sync/sync.db");
  ASSERT_TRUE(notifications_.wait_for_count(3));
  EXPECT_TRUE(notifications_.received()[2].full());
  pause->control(SyncControl::STOP);
  EXPECT_FALSE(pause->has_running_thread());
}

TEST_F(DiskFullPauseTest, ADiskThatFillsAgainWhileItsSpaceIsReadStaysPaused) {
  // The function is built before the pause exists, so it reaches the pause through this variable,
  // set below before the first report. A strong pointer would make the pause keep itself alive.
  std::weak_ptr<DiskFullPause> weak;
  std::atomic<bool> refilled{false};
  const auto pause = make_pause([&]() -> std::uint64_t {
    // Room, but a write finds the disk full again while the space is read (once).
    if (!refilled.exchange(true)) {
      if (auto held = weak.lock()) held->on_database_disk_full("/data/sync.db");
    }
    return kRoom;
  });
  weak = pause;
  pause->on_database_disk_full("/data/sync.db");
  ASSERT_TRUE(notifications_.wait_for_count(2));
  EXPECT_EQ(changes(), (std::vector<bool>{true, false}));
  // Stops before taking the lock, because the pause's thread needs mutex_ in its callbacks.
  pause->control(SyncControl::STOP);
  std::lock_guard lock(mutex_);
  // Read 1 returns 4096 but a new report came in during it, so its result must not count; read 2
  // meets no report and resumes.
  EXPECT_EQ(resumed_after_reads_, 2) << "resumed on the read that met a new report";
}

}  // namespace
}  // namespace quarn
