// The unhandled-exception handler ending real processes: each case runs in a child process (a
// death test) whose exit status the parent checks.
#include "app/unhandled_exception_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/sync_app_terminator.h"
#include "conf/configuration.h"
#include "desktop_utils/event.h"
#include "desktop_utils/thread_utils.h"
#include "support/death_test_dir.h"
#include "support/log_capture.h"
#include "sync/core/sync_thread.h"

namespace quarn {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using test_support::DeathTestDir;

class UnhandledExceptionHandlerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Reports the exception on the calling thread, as main's catch-all does.
  static void report(std::exception_ptr exception) {
    try {
      std::rethrow_exception(exception);
    } catch (...) {
      UnhandledExceptionHandler::get_shared_instance().report_current_exception();
    }
  }

  static void terminate_through_the_terminator() {
    UnhandledExceptionHandler::get_shared_instance().set_termination_callback(
        [](std::string_view action, const std::string& title, const std::string& message) {
          SyncAppTerminator::terminate(action, title, message);
        });
  }
};

TEST_F(UnhandledExceptionHandlerProcessTest, TwoThreadsFailingAtOnceGiveOneReportOneCleanUpAndOneExit) {
  DeathTestDir dir;
  EXPECT_EXIT(
      {
        auto& handler = UnhandledExceptionHandler::init_shared_instance();
        handler.add_cleanup_handler([&dir] { dir.record("record", "cleanup"); });
        struct Collector final : AppMetricSink {
          explicit Collector(const DeathTestDir& d) : dir(d) {}
          void record_app_metric(const AppMetric& metric) override {
            dir.record("record", fmt::format("metric {} {}", metric.metric_type, metric.module));
          }
          const DeathTestDir& dir;
        };
        handler.set_metrics_collector(std::make_shared<Collector>(dir));
        struct Shared {
          Event go;
          std::vector<std::unique_ptr<SyncThread>> threads;
        };
        auto shared = std::make_shared<Shared>();
        handler.set_termination_callback([&dir, shared](std::string_view action, const std::string& title,
                                                        const std::string& message) {
          // The other thread failed too: its report returned at once and the thread ended.
          bool other_ended = false;
          for (auto& thread : shared->threads) {
            if (thread->name() != current_thread_name()) other_ended = thread->wait_for_end(Seconds(30));
          }
          dir.record("record", fmt::format("report {} {} other ended {}", action, title, other_ended));
          SyncAppTerminator::terminate(action, title, message);
        });
        for (const char* name : {"Executor-1", "Executor-2"}) {
          shared->threads.push_back(std::make_unique<SyncThread>(
              [shared] {
                shared->go.wait();
                throw std::runtime_error("broken invariant");
              },
              name));
        }
        for (auto& thread : shared->threads) thread->start();
        shared->go.set();
        for (auto& thread : shared->threads) thread->wait_for_end(Seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(60));  // the report ends the process before
      },
      ExitedWithCode(255), "Quarn Sync quit unexpectedly: std::runtime_error: broken invariant\nUnhandled exception "
                           "in thread Executor-");
  EXPECT_EQ(dir.read("record"),
            "cleanup\nmetric SYNC_QUIT_DUE_TO_UNHANDLED_EXCEPTION unhandled_exception_handler\n"
            "report PROMPT_TO_UPLOAD_LOGS std::runtime_error: broken invariant other ended true\n");
}

TEST_F(UnhandledExceptionHandlerProcessTest, AHangingCleanUpDelaysTheExitByItsBoundOnly) {
  DeathTestDir dir;
  EXPECT_EXIT(
      {
        ScopedConfigurationOverride bound("client.thread_wait_timeout", 0.5);
        test_support::LogCapture capture;
        auto& handler = UnhandledExceptionHandler::init_shared_instance();
        auto never = std::make_shared<Event>();
        handler.add_cleanup_handler([never] { never->wait(); });
        handler.add_cleanup_handler([&dir] { dir.record("record", "second clean-up ran"); });
        const auto start = std::chrono::steady_clock::now();
        handler.set_termination_callback([&, start](std::string_view action, const std::string&, const std::string&) {
          const auto waited = std::chrono::steady_clock::now() - start;
          dir.record("record", fmt::format("waited at least the bound {}",
                                           waited >= std::chrono::milliseconds(500)));
          dir.record("record", fmt::format("told {}", capture.contains("Sync framework taking too long to shut "
                                                                       "down. Forcibly terminating...")));
          SyncAppTerminator::terminate(action);
        });
        report(std::make_exception_ptr(std::runtime_error("stuck")));
      },
      ExitedWithCode(255), "");
  EXPECT_EQ(dir.read("record"), "waited at least the bound true\ntold true\n");
}

TEST_F(UnhandledExceptionHandlerProcessTest, EveryFailureOnTheWayOutStillEndsTheProcess) {
  struct ThrowingReporter final : ShutdownReporter {
    void report_crash(const std::string&, const std::string&) override { throw std::runtime_error("dialog broke"); }
    void explain_system_issue(const std::string&, const std::string&) override { throw std::bad_alloc(); }
  };
  // The crash report fails: the terminator ends the process with the action's code all the same.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        terminate_through_the_terminator();
        SyncAppTerminator::set_reporter(std::make_shared<ThrowingReporter>());
        report(std::make_exception_ptr(std::logic_error("first")));
      },
      ExitedWithCode(255), "");
  // The termination callback fails.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance().set_termination_callback(
            [](std::string_view, const std::string&, const std::string&) { throw std::runtime_error("no delegate"); });
        report(std::make_exception_ptr(std::logic_error("first")));
      },
      ExitedWithCode(255), "");
  // No callback yet (before the application object exists): -1 at once, with a line on the console.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        report(std::make_exception_ptr(std::logic_error("early")));
      },
      ExitedWithCode(255), "Quarn Sync quit unexpectedly: std::logic_error: early");
  // A callback that returns without ending the process: the report returns.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance().set_termination_callback(
            [](std::string_view, const std::string&, const std::string&) {});
        report(std::make_exception_ptr(std::logic_error("first")));
        ::_exit(3);
      },
      ExitedWithCode(3), "");
}

TEST_F(UnhandledExceptionHandlerProcessTest, AKnownSystemIssueIsExplainedAndExitsWithZero) {
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        terminate_through_the_terminator();
        report(std::make_exception_ptr(std::bad_alloc()));
      },
      ExitedWithCode(0), "Quarn Sync must quit as your system has run out of memory.\nThe Quarn Sync process does not "
                         "have sufficient memory");
}

TEST_F(UnhandledExceptionHandlerProcessTest, WhatEscapesAThreadOrAGuardedCallbackReachesTheHandler) {
  // A plain std::thread: std::terminate, whose hook reports.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        terminate_through_the_terminator();
        std::thread([] { throw std::logic_error("escaped a plain thread"); }).join();
      },
      ExitedWithCode(255), "Quarn Sync quit unexpectedly: std::logic_error: escaped a plain thread");
  // A guarded callback of a toolkit.
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        terminate_through_the_terminator();
        auto on_click = catch_exceptions<2>([](int, const std::string& what) -> int { throw std::out_of_range(what); });
        on_click(1, "row 7");
      },
      ExitedWithCode(255), "Quarn Sync quit unexpectedly: std::out_of_range: row 7\nUnhandled exception in thread "
                           "MainThread");
}

}  // namespace
}  // namespace quarn
