/*
 * Tests the life of a Thread: naming, a single start, bounded waits for its end, reporting of
 * escaped exceptions and the orderly wait at exit. Most tests park a thread on an Event, check
 * what holds while it runs, then set the Event and wait for the end. State used by a target is
 * mostly held through shared_ptr, since a running thread may outlive both its Thread object and
 * the test body. Long timeouts such as 20 s are only upper bounds; the short ones are meant to run
 * out.
 */
#include "desktop_utils/thread.h"

#include "desktop_utils/errors.h"

#include "desktop_utils/event.h"
#include "desktop_utils/thread_utils.h"
#include "support/thread_test_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, RunsTheTargetUnderItsNameAndEnds) {
  // Shared with the target, so the string still exists if the ASSERT below leaves the test while
  // the thread runs.
  auto seen_name = std::make_shared<std::string>();
  Thread thread([seen_name] { *seen_name = current_thread_name(); }, "Worker-7");
  EXPECT_FALSE(thread.is_started());
  thread.start();
  ASSERT_TRUE(thread.wait_for_end(Seconds(20)));
  EXPECT_EQ(*seen_name, "Worker-7");
  EXPECT_FALSE(thread.is_alive());
  EXPECT_TRUE(thread.native_id().has_value());
  // A Thread runs once: starting it again throws even after it has ended.
  EXPECT_THROW(thread.start(), std::runtime_error);
}

TEST(ThreadTest, UnnamedThreadsAreNumbered) {
  Thread first([] {});
  Thread second([] {});
  // rfind with position 0 is a prefix test. The prefix has 7 characters, so substr(7) leaves the
  // number: "Thread-12" gives 12.
  ASSERT_EQ(first.name().rfind("Thread-", 0), 0u);
  int a = std::stoi(first.name().substr(7));
  int b = std::stoi(second.name().substr(7));
  // Holds only while no other unnamed Thread is made between the two constructors.
  EXPECT_EQ(b, a + 1);
}

TEST(ThreadTest, MainThreadNameIsRefused) {
  // The constructor itself refuses the reserved name, so nothing is ever started.
  EXPECT_THROW(Thread([] {}, kMainThreadName), ValueError);
}

TEST(ThreadTest, WaitForEndIsBoundedAndRefusesMisuse) {
  auto release = std::make_shared<Event>();
  Thread thread([release] { release->wait(); }, "Blocked");
  EXPECT_THROW(thread.wait_for_end(Seconds(0)), std::runtime_error);  // not started
  thread.start();
  // Running out of time returns false and leaves the thread running, so the same wait can be
  // repeated later.
  EXPECT_FALSE(thread.wait_for_end(Seconds(0.05)));
  EXPECT_TRUE(thread.is_alive());
  release->set();
  EXPECT_TRUE(thread.wait_for_end(Seconds(20)));
  EXPECT_TRUE(thread.wait_for_end(Seconds(0)));  // again: still ended

  // The target needs its own Thread, which does not exist yet when the lambda is written. The
  // holder is filled by the assignment below and read only once the thread runs.
  auto self = std::make_shared<std::shared_ptr<Thread>>();
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<Event>();
  *self = std::make_shared<Thread>([self, refused, started] {
    // Holds the target back until start() has returned in the creating thread.
    started->wait();
    try {
      (*self)->wait_for_end(Seconds(0));
    } catch (const std::runtime_error&) {
      *refused = true;
    }
  });
  auto joiner = *self;
  joiner->start();
  started->set();
  ASSERT_TRUE(joiner->wait_for_end(Seconds(20)));
  EXPECT_TRUE(*refused);
  // The target captured the holder that owns its Thread; emptying the holder makes sure that this
  // ownership cycle does not remain.
  self->reset();
}

// A daemon thread is detached, so once it has ended its id may be the id of the next thread made:
// that thread joins the ended one (a stop joining the thread that started the engine) and is not
// taken for the ended thread itself.
TEST(ThreadTest, AThreadWithTheIdOfAnEndedDaemonThreadJoinsIt) {
  // Whether an id is reused is up to the system, so the loop tries up to 200 pairs of threads and
  // stops after 5 reuses.
  int reused = 0;
  for (int attempt = 0; attempt < 200 && reused < 5; ++attempt) {
    auto ended_id = std::make_shared<std::thread::id>();
    auto ended = std::make_shared<Thread>([ended_id] { *ended_id = std::this_thread::get_id(); }, "EndsFirst", true);
    ended->start();
    ASSERT_TRUE(ended->wait_for_end(Seconds(20)));
    auto same_id = std::make_shared<std::atomic<bool>>(false);
    auto joined = std::make_shared<std::atomic<bool>>(false);
    Thread joiner(
        [ended, ended_id, same_id, joined] {
          *same_id = std::this_thread::get_id() == *ended_id;
          // Waiting for an ended thread returns true at once. If the joiner were taken for the
          // ended thread, this would throw as a self-join and joined would stay false.
          try {
            *joined = ended->wait_for_end(Seconds(0));
          } catch (const std::runtime_error&) {
          }
        },
        "JoinsIt", true);
    joiner.start();
    ASSERT_TRUE(joiner.wait_for_end(Seconds(20)));
    // Without a shared id the attempt shows nothing, so it is not counted.
    if (!*same_id) continue;
    ++reused;
    EXPECT_TRUE(*joined) << "an ended thread refused as the caller itself";
  }
  // With no reuse the case was never exercised, so the test reports a skip and not a pass.
  if (reused == 0) GTEST_SKIP() << "the system gave no new thread the id of an ended one";
}

// Joins made one after another inside one deadline share it: two stuck threads and a 10 s budget
// each still end the whole stop once the deadline has passed; outside the scope each wait has its
// own budget again, and an inner scope never lengthens an outer one.
TEST(ThreadTest, JoinsInsideAJoinDeadlineShareIt) {
  auto release = std::make_shared<Event>();
  Thread first([release] { release->wait(); }, "StuckFirst");
  Thread second([release] { release->wait(); }, "StuckSecond");
  first.start();
  second.start();
  EXPECT_FALSE(JoinDeadline::remaining().has_value());
  const auto began = std::chrono::steady_clock::now();
  {
    // The first wait uses up the 0.3 s and the second then returns almost at once, so both take
    // about 0.3 s where separate budgets would take 20 s. The 5 s limit below tells the two apart.
    const JoinDeadline deadline(Seconds(0.3));
    EXPECT_FALSE(first.wait_for_end(Seconds(10)));
    EXPECT_FALSE(second.wait_for_end(Seconds(10)));
    {
      const JoinDeadline longer(Seconds(60));
      // The inner 60 s do not replace the spent outer deadline, and remaining time stops at 0
      // without going negative.
      EXPECT_EQ(JoinDeadline::remaining(), std::optional<Seconds>(Seconds(0))) << "the outer deadline has passed";
    }
    EXPECT_EQ(JoinDeadline::remaining(), std::optional<Seconds>(Seconds(0)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(JoinDeadline::remaining().has_value());
  // Outside the scope the wait runs on its own 0.05 s again.
  EXPECT_FALSE(first.wait_for_end(Seconds(0.05)));
  release->set();
  EXPECT_TRUE(first.wait_for_end(Seconds(20)));
  EXPECT_TRUE(second.wait_for_end(Seconds(20)));
}

TEST(ThreadTest, AnEscapingExceptionGoesToTheReporterAndNotFurther) {
  struct Report {
    std::mutex mutex;
    std::string thread_name, type_name, message;
    int count = 0;
  };
  auto report = std::make_shared<Report>();
  // The reporter gets the thread name and the exception details. Its writes are locked because the
  // test thread reads the same fields.
  auto reporter = [report](const std::string& name, const ExcInfo& info) {
    std::lock_guard lock(report->mutex);
    report->thread_name = name;
    report->type_name = info.type_name;
    report->message = info.message;
    ++report->count;
  };
  Thread standard([] { throw std::out_of_range("index 3"); }, "Failing", false, reporter);
  standard.start();
  ASSERT_TRUE(standard.wait_for_end(Seconds(20)));
  {
    std::lock_guard lock(report->mutex);
    EXPECT_EQ(report->count, 1);
    EXPECT_EQ(report->thread_name, "Failing");
    EXPECT_EQ(report->type_name, "std::out_of_range");
    EXPECT_EQ(report->message, "index 3");
  }
  // An int is not a std::exception, so it has a type name to report but no message.
  Thread odd([] { throw 42; }, "FailingOddly", false, reporter);
  odd.start();
  ASSERT_TRUE(odd.wait_for_end(Seconds(20)));
  // This lock is held to the end of the test; the threads below use other reporters and so do not
  // need it.
  std::lock_guard lock(report->mutex);
  EXPECT_EQ(report->count, 2);
  EXPECT_EQ(report->type_name, "int");
  EXPECT_EQ(report->message, "");

  // The default reporter logs; a reporter that throws is contained as well.
  Thread logged([] { throw std::runtime_error("logged"); });
  logged.start();
  EXPECT_TRUE(logged.wait_for_end(Seconds(20)));
  Thread bad_reporter([] { throw 1; }, "BadReporter", false,
                      [](const std::string&, const ExcInfo&) { throw std::runtime_error("reporter failed"); });
  bad_reporter.start();
  EXPECT_TRUE(bad_reporter.wait_for_end(Seconds(20)));
}

TEST(ThreadTest, TheTargetIsReleasedBeforeTheThreadCountsAsEnded) {
  auto resource = std::make_shared<int>(5);
  std::weak_ptr<int> watch = resource;
  // Moving the pointer in leaves the target as its only owner. watch can be expired after the wait
  // only if the target was destroyed before the thread counted as ended.
  Thread thread([resource = std::move(resource)] { (void)*resource; });
  thread.start();
  ASSERT_TRUE(thread.wait_for_end(Seconds(20)));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadTest, ARunningThreadOutlivesItsObject) {
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Thread thread([release, finished] {
      release->wait();
      *finished = true;
    });
    thread.start();
  }  // destroyed while running: the system thread is detached, nothing dangles
  release->set();
  // The Thread object is gone and cannot be waited for, so the shared flag is polled.
  EXPECT_TRUE(testing::wait_until([&] { return finished->load(); }));
}

TEST(ThreadTest, OrderlyExitWaitsForNonDaemonThreadsOnly) {
  auto release = std::make_shared<Event>();
  auto daemon_release = std::make_shared<Event>();
  Thread daemon([daemon_release] { daemon_release->wait(); }, "Daemon", /*daemon=*/true);
  daemon.start();
  // This also needs every non-daemon thread of earlier tests to have ended within the limit.
  EXPECT_TRUE(Thread::join_non_daemon_threads(Seconds(20)));  // only a daemon runs
  {
    Thread worker([release] { release->wait(); }, "NonDaemon");
    // The object goes out of scope while its thread is blocked, and the next check still counts
    // that thread: the wait follows running threads, not Thread objects.
    worker.start();
  }
  EXPECT_FALSE(Thread::join_non_daemon_threads(Seconds(0.05)));
  release->set();
  EXPECT_TRUE(Thread::join_non_daemon_threads(Seconds(20)));
  // Nothing else ends the daemon, so it must be released before the last wait.
  daemon_release->set();
  EXPECT_TRUE(daemon.wait_for_end(Seconds(20)));
}

}  // namespace
}  // namespace quarn
