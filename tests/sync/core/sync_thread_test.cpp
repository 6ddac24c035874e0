/*
 * Runs SyncThread on real threads to pin down how an escaping exception is reported, how long
 * waits last, and how threads are named. Reports travel through the shared NotificationCenter, so
 * the tests that use it reset it before and after. Threads that must stay blocked wait on an
 * Event, and the test sets that event before it expects them to end. Whatever a thread may touch
 * after a timed-out call is held by shared_ptr and captured by value, since the function can
 * outlive the wait.
 */
#include "sync/core/sync_thread.h"

#include "app/sync_app_notification.h"
#include "conf/configuration.h"
#include "desktop_utils/event.h"
#include "desktop_utils/thread_utils.h"
#include "support/log_capture.h"
#include "support/thread_test_utils.h"
#include "util/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quarn {
namespace {

// Collects the unhandled-exception reports posted while it lives.
class ReportCollector {
 public:
  // Starts from a fresh center so that subscriptions left by earlier tests play no part. The
  // handler captures this, so the collector must stay where it is for as long as the subscription
  // exists.
  ReportCollector() {
    NotificationCenter::reset_shared_instance();
    NotificationCenter::get_shared_instance().subscribe<UnhandledExceptionInThreadNotification>(
        "test", [this](const UnhandledExceptionInThreadNotification& n) {
          std::lock_guard lock(mutex_);
          reports_.push_back(n);
        });
  }
  // The destructor body runs before the members are destroyed, so the center is reset while mutex_
  // and reports_ still exist.
  ~ReportCollector() { NotificationCenter::reset_shared_instance(); }

  // Returns a copy made under the lock, so the caller can inspect it while a handler may still be
  // adding reports.
  std::vector<UnhandledExceptionInThreadNotification> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<UnhandledExceptionInThreadNotification> reports_;
};

TEST(SyncThreadTest, AnEscapingExceptionIsPostedExactlyOnceWithTheThreadsName) {
  ReportCollector collector;
  // Each thread is joined before the next one starts, which fixes the order of the reports: index
  // 0 is ScannerThread, index 1 is OddThread. Three threads run but two reports are expected, as
  // QuietThread ends normally.
  SyncThread standard([] { throw std::runtime_error("disk vanished"); }, "ScannerThread");
  standard.start();
  standard.join(Seconds(20));
  SyncThread odd([] { throw 7; }, "OddThread");
  odd.start();
  odd.join(Seconds(20));
  SyncThread fine([] {}, "QuietThread");
  fine.start();
  fine.join(Seconds(20));

  auto reports = collector.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].thread_name(), "ScannerThread");
  EXPECT_EQ(reports[0].exc_info().type_name, "std::runtime_error");
  EXPECT_EQ(reports[0].exc_info().message, "disk vanished");
  EXPECT_TRUE(reports[0].exc_info().exception);
  EXPECT_EQ(reports[1].thread_name(), "OddThread");
  EXPECT_EQ(reports[1].exc_info().type_name, "int");
  try {
    // An int has no what(), so the stored exception_ptr is rethrown to show that the original
    // value 7 survived the trip.
    std::rethrow_exception(reports[1].exc_info().exception);
  } catch (int value) {
    EXPECT_EQ(value, 7);
  }
  // rfind with position 0 tests for a prefix, so the text after the exception's description is
  // left unchecked.
  EXPECT_EQ(reports[0].to_string().rfind(
                "UnhandledExceptionInThreadNotification(thread_name ScannerThread, exc_info (std::runtime_error, "
                "std::runtime_error(\"disk vanished\"), ",
                0),
            0u)
      << reports[0].to_string();
  EXPECT_EQ(reports[0], reports[0]);
  EXPECT_NE(reports[0], reports[1]);
  // Equal notifications must hash alike, so a copy is compared with its source.
  EXPECT_EQ(reports[0].hash(), UnhandledExceptionInThreadNotification(reports[0]).hash());
}

TEST(SyncThreadTest, TheHandlerMayWaitForACleanUpThreadThatPosts) {
  NotificationCenter::reset_shared_instance();
  auto& center = NotificationCenter::get_shared_instance();
  auto cleanup_posted = std::make_shared<std::atomic<bool>>(false);
  auto cleanup_ended = std::make_shared<std::atomic<bool>>(false);
  center.subscribe<RequestSyncShutdownNotification>("shutdown", [cleanup_posted](const auto&) { *cleanup_posted = true; });
  // As the application's handler does: start a clean-up that posts, and wait for it (bounded).
  center.subscribe<UnhandledExceptionInThreadNotification>("handler", [cleanup_ended](const auto&) {
    // The handler waits for a thread that posts to the same center. If delivery kept other posters
    // out while a handler runs, this notify could not finish, the 30 s wait would run out and
    // cleanup_ended would stay false.
    SyncThread cleanup([] { NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification()); },
                       "HaltSync", true);
    cleanup.start();
    *cleanup_ended = cleanup.wait_for_end(Seconds(30));
  });
  // Another thread is inside an ordinary delivery meanwhile, and may post too.
  auto busy = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  center.subscribe<ProblemFilesRetryAllNotification>("busy", [busy, release](const auto&) {
    busy->set();
    release->wait(Seconds(30));
  });
  SyncThread poster([] { NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification()); },
                    "Poster");
  poster.start();
  // Waits until the handler has been entered, so the poster is known to be inside its delivery
  // before the test goes on.
  ASSERT_TRUE(busy->wait(Seconds(20)));
  release->set();

  SyncThread failing([] { throw std::logic_error("broken invariant"); }, "Executor-1");
  failing.start();
  // The 60 s bound is longer than the handler's own 30 s, so a blocked clean-up shows up as a
  // false flag below and not as a timeout here. The flags are read straight afterwards, so the
  // handler must be done by the time the thread ends.
  ASSERT_TRUE(failing.wait_for_end(Seconds(60)));
  EXPECT_TRUE(*cleanup_ended);
  EXPECT_TRUE(*cleanup_posted);
  poster.join(Seconds(20));
  NotificationCenter::reset_shared_instance();
}

TEST(SyncThreadTest, JoinIsBoundedByTheConfiguredWait) {
  // join() without an argument takes its bound from this setting, and the same 0.05 appears in the
  // warning text.
  ScopedConfigurationOverride short_wait("client.thread_wait_timeout", 0.05);
  auto release = std::make_shared<Event>();
  SyncThread stuck([release] { release->wait(); }, "StuckThread");
  stuck.start();
  {
    test_support::LogCapture capture;
    stuck.join();  // returns after its bound, with the warning
    EXPECT_TRUE(stuck.is_alive());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::WARNING);
    EXPECT_EQ(records[0].message, "Took too long waiting for thread 'StuckThread' to finish (timeout = 0.05)");
  }
  // A join that timed out leaves the thread joinable, so it can be tried again with another bound.
  stuck.join(Seconds(0.01));
  EXPECT_TRUE(stuck.is_alive());
  release->set();
  // A new capture, so the warnings of the earlier joins cannot count against this one, which finds
  // the thread released.
  test_support::LogCapture capture;
  stuck.join(Seconds(20));
  EXPECT_FALSE(stuck.is_alive());
  EXPECT_FALSE(capture.contains("Took too long"));
}

TEST(SyncThreadTest, InvokeFunctionWithTimeoutTellsWhetherItFinished) {
  EXPECT_TRUE(SyncThread::invoke_function_with_timeout([] {}, Seconds(20)));
  auto release = std::make_shared<Event>();
  auto name = std::make_shared<std::string>();
  // False only says that the time ran out; the function is not cancelled and is still blocked on
  // release.
  EXPECT_FALSE(SyncThread::invoke_function_with_timeout(
      [release, name] {
        *name = current_thread_name();
        release->wait();
      },
      Seconds(0.05)));
  release->set();  // the late function keeps running and ends on its own
  // Also makes the read of *name below come after the thread's write to it.
  ASSERT_TRUE(Thread::join_non_daemon_threads(Seconds(20)));
  EXPECT_EQ(*name, "TimedThread");
}

TEST(SyncThreadTest, InvokeFunctionsWithTimeoutSharesOneDeadline) {
  // Three functions that each take a while run side by side within the shared time.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto all_started = std::make_shared<Event>();
  auto rendezvous = [started, all_started] {
    // The count goes 1, 2, 3 and the third arrival frees everyone. Run one after another, the
    // first two would each sit out 30 s and use up the whole 60 s.
    if (++*started == 3) all_started->set();
    all_started->wait(Seconds(30));  // each waits for the others: they only finish if run in parallel
  };
  EXPECT_TRUE(SyncThread::invoke_functions_with_timeout(
      {{rendezvous, "Parallel-1"}, {rendezvous, "Parallel-2"}, {rendezvous, "Parallel-3"}}, Seconds(60)));

  // The first outlasts the deadline: the later joins get no time left, and the result is false.
  auto release = std::make_shared<Event>();
  auto later_ran = std::make_shared<std::atomic<int>>(0);
  // Slow cannot end before the call returns, because release is set only afterwards, so the result
  // does not hang on timing.
  EXPECT_FALSE(SyncThread::invoke_functions_with_timeout(
      {{[release] { release->wait(); }, "Slow"}, {[later_ran] { ++*later_ran; }, "Quick-1"},
       {[later_ran] { ++*later_ran; }, "Quick-2"}},
      Seconds(0.1)));
  release->set();
  // The quick functions run even though the call returned false; joining first ensures both have
  // counted, giving 2.
  ASSERT_TRUE(Thread::join_non_daemon_threads(Seconds(20)));
  EXPECT_EQ(*later_ran, 2);
}

TEST(SyncThreadTest, WorkerThreadsAreNamedAndOptionallyDaemons) {
  auto seen = std::make_shared<std::string>();
  // Without further arguments the thread gets the default name and is not a daemon.
  auto worker = SyncThread::invoke_function_on_worker_thread([seen] { *seen = current_thread_name(); });
  worker->join(Seconds(20));
  EXPECT_EQ(*seen, "WorkerThread");
  EXPECT_FALSE(worker->is_daemon());
  auto daemon = SyncThread::invoke_function_on_worker_thread([] {}, "NetworkConnectivityCheckThread", true);
  daemon->join(Seconds(20));
  EXPECT_TRUE(daemon->is_daemon());
  EXPECT_EQ(daemon->name(), "NetworkConnectivityCheckThread");
}

TEST(SyncThreadTest, ThreadNamesAreMappedWhileTheProcessSamplerIsOn) {
  ThreadNameIDMapper::reset_shared_instance();
  auto id = std::make_shared<pid_t>(0);
  {
    // Relies on the sampler being off unless overridden. The inner scope ends this part before the
    // override below is made.
    SyncThread unmapped([id] { *id = current_native_thread_id(); }, "Unmapped");
    unmapped.start();
    unmapped.join(Seconds(20));
    EXPECT_FALSE(ThreadNameIDMapper::get_shared_instance().thread_names_by_ids().contains(*id));
  }
  ScopedConfigurationOverride sampler_on("profiler.cpu.process_sampler.enabled", true);
  SyncThread mapped([id] { *id = current_native_thread_id(); }, "MetricsScheduler");
  mapped.start();
  mapped.join(Seconds(20));
  // Read after the join, so the mapping must outlast the thread it describes.
  auto names = ThreadNameIDMapper::get_shared_instance().thread_names_by_ids();
  ASSERT_TRUE(names.contains(*id));
  EXPECT_EQ(names[*id], "MetricsScheduler");
  ThreadNameIDMapper::reset_shared_instance();
}

}  // namespace
}  // namespace quarn
