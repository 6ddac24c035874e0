/*
 * Runs small lambdas through the logging decorators under a LogCapture, then reads the captured
 * records back. Trace records have to carry the engine logger's name, while user-action records
 * take the logger of the object they are given, or the one belonging to the source file when the
 * object has none.
 */
#include "log/decorators.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace quarn::log {
namespace {

TEST(ProgramDecoratorsTest, TraceLogsOnTheEngineLogger) {
  test_support::LogCapture capture;
  auto twice = decorators::trace({"twice", {"n"}}, [](int n) { return 2 * n; });
  EXPECT_EQ(twice(21), 42);
  EXPECT_EQ(decorators::trace_call({"nothing"}, [] { return 0; }), 0);
  auto records = capture.records();
  // Two traced calls give two records each: entries at 0 and 2, exits at 1 and 3.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) EXPECT_EQ(record.logger_name, ENGINE_ROOT_LOGGER_NAME);
  EXPECT_EQ(records[0].message, ">>> twice(n=21)");
  EXPECT_EQ(records[1].message, "<<< twice => 42");
  // The lambda returned 0, yet no "=> 0" is expected here, unlike the exit line of twice.
  EXPECT_EQ(records[3].message, "<<< nothing");
}

struct WithOwnLogger {
  Logger& logger() const { return logger_named("quarn_root.engine.app.ui.own_logger"); }
};
struct WithoutLogger {};

TEST(ProgramDecoratorsTest, UserActionsLogOnTheObjectsLoggerElseOnTheLoggerOfTheirFile) {
  test_support::LogCapture capture;
  WithOwnLogger own;
  WithoutLogger plain;
  int runs = 0;
  auto on_quit = decorators::user_action(own, {.class_name = "TrayMenu", .method_name = "onQuitClick"}, [&] { ++runs; });
  auto on_help = decorators::user_action(plain, {.class_name = "HelpTab", .method_name = "openHelp"}, [&] { ++runs; });
  on_quit();
  on_help();
  EXPECT_EQ(runs, 2);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger_name, "quarn_root.engine.app.ui.own_logger");
  // The phrase "on quit click" is onQuitClick split at its capitals and lower-cased; the module is
  // this file's name without its extension.
  EXPECT_EQ(records[0].message,
            "User UI action logged: on quit click, being handled by method TrayMenu.onQuitClick() in module "
            "decorators_test");
  EXPECT_EQ(records[1].logger_name, get_logger(__FILE__).name());
  EXPECT_EQ(records[1].func_name, "openHelp");
}

}  // namespace
}  // namespace quarn::log
