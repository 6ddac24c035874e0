#include "sync/core/communication_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/adapter_id.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using Recorder = test_support::NotificationRecorder<CommunicationStatusChangedNotification>;
constexpr const char* kLocal = "local_2";
constexpr const char* kQuarn = "quarn_3";

// The watchdog's 3-second waits on a clock the test moves: a wait ends when the test has advanced
// the clock past its deadline, or at once when the stop hook sets the delay event.
class FakeClock {
 public:
  void wait(const Event& delay_event, Seconds timeout) {
    std::unique_lock lock(mutex_);
    const double deadline = now_ + timeout.count();
    waits_.push_back(timeout.count());
    ++waiting_;
    changed_.notify_all();
    while (now_ < deadline && !delay_event.is_set()) changed_.wait_for(lock, std::chrono::milliseconds(1));
    --waiting_;
  }
  void advance(double seconds) {
    std::lock_guard guard(mutex_);
    now_ += seconds;
    changed_.notify_all();
  }
  bool wait_for_waiter() {
    return wait_until([&] {
      std::lock_guard guard(mutex_);
      return waiting_ > 0;
    });
  }
  std::vector<double> waits() const {
    std::lock_guard guard(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  double now_ = 0;
  int waiting_ = 0;
  std::vector<double> waits_;
};

// An online check the test scripts: counts its calls and answers `online`.
struct ScriptedCheck {
  std::atomic<int> calls{0};
  std::atomic<bool> online{false};
  CommunicationWatchdog::OnlineCheck check() {
    return [this] {
      ++calls;
      return online.load();
    };
  }
};

std::vector<std::pair<std::string, std::string>> statuses_of(const Recorder& recorder) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& n : recorder.received()) seen.emplace_back(n.fs_adapter_id(), std::string(n.status()));
  return seen;
}

class CommunicationWatchdogTest : public ::testing::Test {
 protected:
  CommunicationWatchdogTest() { set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}}); }

  CommunicationWatchdog::Options options() {
    return {.delay_wait = [this](const Event& delay_event, Seconds timeout) { clock_.wait(delay_event, timeout); },
            .dispatcher = std::make_shared<StatusNotificationDispatcher>()};
  }

  FakeClock clock_;
  Recorder recorder_;
};

TEST_F(CommunicationWatchdogTest, ASideReportedOfflineIsCheckedEveryThreeSecondsUntilItIsOnline) {
  ScriptedCheck local;
  ScriptedCheck quarn;
  local.online = true;
  CommunicationWatchdog watchdog(options());
  watchdog.register_check_communication_online_callbacks({{kLocal, local.check()}, {kQuarn, quarn.check()}});
  watchdog.control(SyncControl::START);

  watchdog.notify_communication_offline(kQuarn);
  watchdog.notify_communication_offline(kQuarn);  // already offline: no second notification
  EXPECT_EQ(statuses_of(recorder_), (std::vector<std::pair<std::string, std::string>>{{kQuarn, "OFFLINE"}}));
  EXPECT_EQ(watchdog.communication_status(kQuarn), CommunicationStatus::OFFLINE);

  ASSERT_TRUE(clock_.wait_for_waiter());
  EXPECT_EQ(quarn.calls.load(), 1);
  EXPECT_EQ(clock_.waits(), std::vector<double>{3.0});
  clock_.advance(3);
  ASSERT_TRUE(wait_until([&] { return quarn.calls.load() == 2; }));
  ASSERT_TRUE(clock_.wait_for_waiter());  // still offline: waits again

  quarn.online = true;
  clock_.advance(3);
  ASSERT_TRUE(recorder_.wait_for_count(2));
  EXPECT_EQ(statuses_of(recorder_),
            (std::vector<std::pair<std::string, std::string>>{{kQuarn, "OFFLINE"}, {kQuarn, "ONLINE"}}));
  EXPECT_EQ(quarn.calls.load(), 3);
  EXPECT_EQ(local.calls.load(), 0);  // an online side is never asked
  EXPECT_EQ(watchdog.communication_status(kQuarn), CommunicationStatus::ONLINE);
  watchdog.control(SyncControl::STOP);
}

TEST_F(CommunicationWatchdogTest, AnOfflineReportDuringACheckKeepsTheSideOfflineUntilTheNextCheck) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_check = false;
  bool release = false;
  std::atomic<int> calls{0};
  CommunicationWatchdog watchdog(options());
  watchdog.register_check_communication_online_callbacks({{kQuarn, [&] {
                                                            std::unique_lock lock(mutex);
                                                            if (++calls == 1) {
                                                              in_check = true;
                                                              changed.notify_all();
                                                              changed.wait(lock, [&] { return release; });
                                                            }
                                                            return true;
                                                          }}});
  watchdog.control(SyncControl::START);
  watchdog.notify_communication_offline(kQuarn);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return in_check; }));
  }
  // The check runs without the watchdog's lock: a request that fails meanwhile reports at once.
  watchdog.notify_communication_offline(kQuarn);
  {
    std::lock_guard guard(mutex);
    release = true;
    changed.notify_all();
  }
  // The check's answer predates the report: no ONLINE from it; the next check, 3 s on, restores.
  ASSERT_TRUE(clock_.wait_for_waiter());
  EXPECT_EQ(watchdog.communication_status(kQuarn), CommunicationStatus::OFFLINE);
  EXPECT_EQ(recorder_.count(), 1u);
  clock_.advance(3);
  ASSERT_TRUE(recorder_.wait_for_count(2));
  EXPECT_EQ(statuses_of(recorder_),
            (std::vector<std::pair<std::string, std::string>>{{kQuarn, "OFFLINE"}, {kQuarn, "ONLINE"}}));
  EXPECT_EQ(calls.load(), 2);
  watchdog.control(SyncControl::STOP);
}

// A probe that some other component posts; its handler reports a side offline.
class ProbeNotification final : public NotificationType<ProbeNotification> {
 public:
  static constexpr std::string_view class_name = "ProbeNotification";
};

TEST_F(CommunicationWatchdogTest, AHandlerThatReportsOfflineFromInsideANotificationDoesNotDeadlock) {
  // The watchdog thread checks the cloud side while another thread is inside a notification whose
  // handler reports the local side offline; the check then succeeds and ONLINE is posted. Had the
  // watchdog held its lock across the check and the post, each thread would wait for the other.
  std::atomic<bool> done{false};
  std::thread watchdog_timer([&] {
    if (!wait_until([&] { return done.load(); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "deadlock: the watchdog and a notification handler wait for each other\n");
      std::abort();
    }
  });

  std::atomic<bool> check_running{false};
  std::atomic<bool> in_handler{false};
  CommunicationWatchdog watchdog(options());
  watchdog.register_check_communication_online_callbacks({{kQuarn, [&] {
                                                            check_running = true;
                                                            wait_until([&] { return in_handler.load(); });
                                                            return true;
                                                          }},
                                                          {kLocal, [] { return true; }}});
  auto probe_subscription = NotificationCenter::get_shared_instance().subscribe<ProbeNotification>(
      "ProbeHandler", [&](const ProbeNotification&) {
        in_handler = true;
        wait_until([&] { return check_running.load(); });
        watchdog.notify_communication_offline(kLocal);  // a request of the handler failed
      });
  watchdog.control(SyncControl::START);
  watchdog.notify_communication_offline(kQuarn);
  std::thread poster([] { NotificationCenter::get_shared_instance().notify(ProbeNotification()); });
  poster.join();

  ASSERT_TRUE(wait_until([&] {
    return watchdog.communication_status(kQuarn) == CommunicationStatus::ONLINE &&
           watchdog.communication_status(kLocal) == CommunicationStatus::ONLINE && recorder_.count() == 4;
  }));
  done = true;
  watchdog_timer.join();
  watchdog.control(SyncControl::STOP);
  NotificationCenter::get_shared_instance().unsubscribe("ProbeHandler", probe_subscription);

  // Each side's OFFLINE before its ONLINE.
  auto seen = statuses_of(recorder_);
  auto position = [&](const std::string& side, const std::string& status) {
    return std::find(seen.begin(), seen.end(), std::make_pair(side, status)) - seen.begin();
  };
  EXPECT_LT(position(kQuarn, "OFFLINE"), position(kQuarn, "ONLINE"));
  EXPECT_LT(position(kLocal, "OFFLINE"), position(kLocal, "ONLINE"));
}

TEST_F(CommunicationWatchdogTest, ReportsFromTheWatchdogsOwnThreadNeitherBlockNorReorder) {
  // A check that itself reports its side offline, and a handler of ONLINE (run on the watchdog
  // thread) whose request fails: both report on the thread that posts, and their OFFLINE follows
  // the ONLINE it was caused by.
  std::atomic<int> quarn_calls{0};
  std::atomic<bool> local_failed_once{false};
  CommunicationWatchdog watchdog(options());
  test_support::NotificationRecorder<CommunicationStatusChangedNotification> handler(
      [&](const CommunicationStatusChangedNotification& n) {
        if (n.fs_adapter_id() == kQuarn && n.status() == CommunicationStatus::ONLINE && !local_failed_once.exchange(true)) {
          watchdog.notify_communication_offline(kLocal);
        }
      });
  watchdog.register_check_communication_online_callbacks({{kQuarn, [&] {
                                                            if (++quarn_calls == 1) {
                                                              watchdog.notify_communication_offline(kQuarn);
                                                              return false;
                                                            }
                                                            return true;
                                                          }},
                                                          {kLocal, [] { return true; }}});
  watchdog.control(SyncControl::START);
  watchdog.notify_communication_offline(kQuarn);
  ASSERT_TRUE(clock_.wait_for_waiter());
  clock_.advance(3);
  ASSERT_TRUE(recorder_.wait_for_count(4));
  EXPECT_EQ(statuses_of(recorder_), (std::vector<std::pair<std::string, std::string>>{
                                        {kQuarn, "OFFLINE"}, {kQuarn, "ONLINE"}, {kLocal, "OFFLINE"}, {kLocal, "ONLINE"}}));
  watchdog.control(SyncControl::STOP);
}

TEST_F(CommunicationWatchdogTest, ASideReportedBeforeStartIsCheckedOnceStartedAndStopEndsTheWait) {
  ScriptedCheck quarn;
  CommunicationWatchdog watchdog(options());
  watchdog.notify_communication_offline(kQuarn);  // before the checks and before START
  EXPECT_EQ(recorder_.count(), 1u);
  watchdog.register_check_communication_online_callbacks({{kQuarn, quarn.check()}});
  EXPECT_EQ(watchdog.communication_status(kQuarn), CommunicationStatus::OFFLINE);
  EXPECT_EQ(quarn.calls.load(), 0);
  watchdog.control(SyncControl::START);
  ASSERT_TRUE(clock_.wait_for_waiter());
  EXPECT_EQ(quarn.calls.load(), 1);
  watchdog.control(SyncControl::STOP);  // the delay event ends the 3-second wait
  EXPECT_EQ(quarn.calls.load(), 1);
}

TEST_F(CommunicationWatchdogTest, StartWithoutChecksFailsAnAssertion) {
  CommunicationWatchdog watchdog(options());
  EXPECT_THROW(watchdog.control(SyncControl::START), AssertionError);
}

}  // namespace
}  // namespace quarn
