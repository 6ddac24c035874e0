/*
 * Covers wrappers around callables: tracing of calls and results, running something at most once,
 * and logging a user action before its handler. LogCapture collects the records, and the tests
 * compare exact texts because the format of arguments, results and exceptions is part of what is
 * checked. The wrapped functions must still return or throw as they would unwrapped.
 */
#include "desktop_utils/log/decorators.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace quarn::log {
namespace {

TEST(TraceTest, LogsArgumentsResultsAndExceptions) {
  test_support::LogCapture capture;
  Logger& logger = logger_named("quarn_root.engine");
  // Argument names are supplied by the caller. Without them the values stand alone, as in ">>>
  // name('x', False)".
  auto add = traced(logger, {"add", {"a", "b"}}, [](int a, int b) { return a + b; });
  auto name = traced(logger, {"name"}, [](const std::string& s, bool upper) { return upper ? s : std::string(); });
  auto fail = traced(logger, {"fail", {"path"}}, [](const char*) -> int { throw std::runtime_error("it's gone"); });
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(name("x", false), "");
  // An int is no std::exception and has no message, so the trace shows just the type, "int()".
  auto odd = traced(logger, {"odd"}, []() -> int { throw 42; });
  // The trace logs the exception and lets it go on to the caller with its type unchanged.
  EXPECT_THROW(fail("a.txt"), std::runtime_error);
  EXPECT_THROW(odd(), int);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    ">>> add(a=2, b=3)",
                                    "<<< add => 5",
                                    ">>> name('x', False)",
                                    "<<< name",
                                    ">>> fail(path='a.txt')",
                                    "<<< fail => raised runtime_error('it\\'s gone')",
                                    ">>> odd()",
                                    "<<< odd => raised int()",
                                }));
}

TEST(TraceTest, CallsDirectlyWhenDebugIsOff) {
  // Capturing from INFO up turns DEBUG off for this logger; the callable must still run, with no
  // trace records.
  test_support::LogCapture capture("quarn_root", Level::INFO);
  int calls = 0;
  trace_call(logger_named("quarn_root.engine"), {"count"}, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST(CallableOnceTest, RunsOnceEvenWhenCallsRace) {
  std::atomic<int> runs{0};
  // The callable returns a value, so a call gives an optional. The one call that runs gets 42, and
  // the other seven get an empty optional.
  CallableOnce once([&](int value) {
    runs += 1;
    return value * 2;
  });
  std::vector<std::thread> threads;
  std::atomic<int> results{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (once(21).has_value()) ++results;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(results.load(), 1);
  EXPECT_FALSE(once(1).has_value());

  // show_once captures this, so a Widget has to stay at its address.
  struct Widget {
    int shown = 0;
    CallableOnce<std::function<void()>> show_once{[this] { ++shown; }};
  };
  Widget first;
  Widget second;
  first.show_once();
  first.show_once();
  second.show_once();
  EXPECT_EQ(first.shown, 1);
  EXPECT_EQ(second.shown, 1) << "once per object";
}

TEST(UserActionTest, LogsTheActionWhereTheWrapperWasMadeThenRunsTheHandler) {
  test_support::LogCapture capture;
  Logger& logger = logger_named("quarn_root.engine.ui");
  int paused = 0;
  // Must stay directly above the user_action call, because the record is expected to carry the
  // line where the wrapper was made.
  const int line = __LINE__ + 1;
  auto on_pause = user_action(logger, {.class_name = "StatusTab", .method_name = "onPauseClick"}, [&] { ++paused; });
  // A custom message replaces the text derived from the method name, and the arguments are added
  // only because the option asks for them.
  auto on_folder = user_action(
      logger, {.class_name = "SettingsTab", .method_name = "chooseFolder", .custom_message = "Folder chosen",
               .log_function_arguments = true},
      [](const std::string&, int) { return true; });
  on_pause();
  EXPECT_TRUE(on_folder("/home/a", 2));
  EXPECT_EQ(paused, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "User UI action logged: on pause click, being handled by method StatusTab.onPauseClick() in module "
            "decorators_test");
  EXPECT_EQ(records[0].lineno, line);
  EXPECT_EQ(records[0].func_name, "onPauseClick");
  EXPECT_EQ(records[1].message,
            "User UI action logged: Folder chosen, being handled by method SettingsTab.chooseFolder() in module "
            "decorators_test with args: ('/home/a', 2) and kwargs: {}");
  // A run of capitals counts as one word, and its last capital starts the next: "HTTP", then
  // "Response".
  EXPECT_EQ(detail::user_action_message_for("HTTPResponseReceived"), "http response received");
}

}  // namespace
}  // namespace quarn::log
