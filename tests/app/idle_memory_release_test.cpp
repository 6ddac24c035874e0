// Freed memory goes back to the system when the status the user sees becomes COMPLETE, at most
// once a minute, on the releaser's own thread.
#include "app/idle_memory_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/authentication_notifications.h"
#include "app/sync_app_status.h"
#include "app/sync_framework_status_notification.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_event_queue.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Neither the status nor the releaser is handed to the other in these tests; the shared center
// connects them, so both must exist before the first post.
void post(const Notification& notification) { NotificationCenter::get_shared_instance().notify(notification); }

TEST(IdleMemoryReleaseTest, EachCompleteReleasesOnItsOwnThreadAtMostOncePerInterval) {
  // These values are held by shared pointers that the callbacks copy, so they live as long as the
  // callbacks do, and they are atomic because the releaser's thread uses them too.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{});
  auto releases = std::make_shared<std::atomic<int>>(0);
  auto release_thread = std::make_shared<std::atomic<std::thread::id>>();
  SyncAppStatus status;
  IdleMemoryRelease release({.clock = [now] { return now->load(); },
                             .release =
                                 [releases, release_thread] {
                                   // Stored before the counter is raised: once the test sees the
                                   // count at 1, the thread id is there to compare.
                                   release_thread->store(std::this_thread::get_id());
                                   ++*releases;
                                   return true;
                                 },
                             .min_interval = 60s});
  // The notification's flag is the opposite of busy, hence the negation.
  const auto busy = [](bool is_busy) { post(SyncEventQueueStateChangedNotification("local_2", !is_busy)); };

  post(UserLoggedInNotification("7", "FakeEnterpriseID"));
  EXPECT_EQ(release.requested(), 0) << "nothing was synced yet";
  post(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING));
  ASSERT_EQ(status.current_status(), SyncAppStatusValue::COMPLETE);
  // The request is counted before post() returns and can be checked at once, while the release
  // itself happens on another thread and has to be waited for.
  EXPECT_EQ(release.requested(), 1);
  ASSERT_TRUE(testing::wait_until([&] { return releases->load() == 1; }));
  EXPECT_NE(release_thread->load(), std::this_thread::get_id()) << "the release ran on the poster's thread";

  // Short busy periods within the interval ask for nothing more.
  now->store(now->load() + 59s);
  // The clock stands at 59 s, one short of the interval.
  busy(true);
  busy(false);
  ASSERT_EQ(status.current_status(), SyncAppStatusValue::COMPLETE);
  EXPECT_EQ(release.requested(), 1);

  // The first COMPLETE after the interval does.
  now->store(now->load() + 2s);
  // Now 61 s after the first request. The interval counts from that request; counted from the
  // COMPLETE turned down at 59 s, only 2 s would have passed.
  busy(true);
  EXPECT_EQ(release.requested(), 1) << "released while still in progress";
  busy(false);
  EXPECT_EQ(release.requested(), 2);
  EXPECT_TRUE(testing::wait_until([&] { return releases->load() == 2; }));
}

TEST(IdleMemoryReleaseTest, TheSystemsReleaseRunsAndTheReleaserEndsWithItsOwner) {
  SyncAppStatus status;
  auto release = std::make_unique<IdleMemoryRelease>();
  post(UserLoggedInNotification("7", "FakeEnterpriseID"));
  post(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING));
  EXPECT_EQ(release->requested(), 1);
  // Nothing waits for the release first, so the releaser may be destroyed while one is still under
  // way.
  release.reset();
  // Gone: a later COMPLETE reaches nothing.
  post(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::PAUSED));
  // Leaving PAUSED would make the status COMPLETE again. No value is checked: the test passes if
  // the post does not reach the destroyed object.
  post(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING));
}

}  // namespace
}  // namespace quarn
