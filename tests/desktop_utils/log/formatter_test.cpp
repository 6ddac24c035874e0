/*
 * Checks the text a Formatter makes of a record, column by column, and how a module name is taken
 * from a path. The fixture pins time and thread name, and the formatters convert time with
 * gmtime_r, so whole lines can be compared on a machine in any time zone. The process id is the
 * one part that varies, and it is read at run time.
 */
#include "desktop_utils/log/formatter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_utils/log/config.h"
#include "desktop_utils/log/log.h"
#include "support/log_capture.h"

namespace quarn::log {
namespace {

// 2024-05-31 23:59:58.042 UTC
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1717199998042));
}

// Longer than its column on purpose: the concise format keeps the first 20 characters,
// "SyncAppThread-with-a".
std::string thread_name_for_test() { return "SyncAppThread-with-a-long-name"; }

class FormatterTest : public ::testing::Test {
 protected:
  FormatterTest() {
    set_log_clock(&fixed_time);
    set_thread_name_provider(&thread_name_for_test);
    set_stack_snapshot_threshold(Level::WARNING);
  }
  // The hooks live outside the fixture, so leaving them in place would give later tests the fixed
  // time and this thread name.
  ~FormatterTest() override {
    set_stack_snapshot_threshold(Level::NOTSET);
    set_log_clock(nullptr);
    set_thread_name_provider(nullptr);
  }
};

TEST_F(FormatterTest, ConciseLinesHaveFixedColumns) {
  auto concise = std::make_shared<const Formatter>(std::string(CONCISE_FORMAT), std::string(CONCISE_DATE_FORMAT),
                                                   &::gmtime_r);
  test_support::LogCapture capture("quarn_root", Level::DEBUG, concise);
  const std::string pid = std::to_string(::getpid());
  get_logger(source_root_directory() + "/sync/core/sync_thread.cpp")
      .log(Level::INFO, {}, std::source_location::current(), "Started {}", "engine");
  get_logger(source_root_directory() + "/sync/monitor/quarn/a_module_with_a_long_name.cpp")
      .log(Level::INFO, {}, std::source_location::current(), "long");
  QLOG_CRITICAL("bye");
  // Without a provider, the main thread shows up as "MainThread".
  set_thread_name_provider(nullptr);
  QLOG_DEBUG("from {}", "main");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  // The level is padded to 7 characters and the module is cut or padded to 21. "CRITICAL" has 8
  // and isn't cut, so its line shifts right by one.
  EXPECT_EQ(records[0].line,
            "2024-05-31 23:59:58.042 " + pid + " INFO    SyncAppThread-with-a sync_thread           Started engine");
  EXPECT_EQ(records[1].line,
            "2024-05-31 23:59:58.042 " + pid + " INFO    SyncAppThread-with-a a_module_with_a_long_ long");
  EXPECT_EQ(records[2].line,
            "2024-05-31 23:59:58.042 " + pid + " CRITICAL SyncAppThread-with-a formatter_test        bye");
  EXPECT_EQ(records[3].line,
            "2024-05-31 23:59:58.042 " + pid + " DEBUG   MainThread           formatter_test        from main");
}

TEST_F(FormatterTest, FieldsTakeFlagsWidthsAndPrecisions) {
  Formatter f("[%(levelno)5d|%(lineno)-4d|%(msecs)03d|%(name)s|%(filename)s|%(funcName).3s|%%|%(message)8s]",
              "%H:%M", &::gmtime_r);
  test_support::LogCapture capture("quarn_root", Level::DEBUG, std::make_shared<const Formatter>(f));
  // The override replaces the real call site, which gives the line, file and function columns
  // fixed values.
  LogOptions options{.location_override = LocationOverride{"/a/b/file.cpp", "function", 12}};
  logger_named("quarn_root.x").log(Level::WARNING, options, std::source_location::current(), "hi");
  ASSERT_EQ(capture.records().size(), 1u);
  // Width 5 turns 30 into "   30", the minus sign pads 12 on the right to "12  ", and precision 3
  // cuts "function" to "fun".
  EXPECT_EQ(capture.records()[0].line, "[   30|12  |042|quarn_root.x|file.cpp|fun|%|      hi]");
  // A bad format is rejected on construction, whether the field is unknown or the conversion
  // letter after it is missing.
  EXPECT_THROW(Formatter("%(nonsense)s"), std::invalid_argument);
  EXPECT_THROW(Formatter("%(message)"), std::invalid_argument);
}

TEST(LogRecordTest, ModuleColumnComesFromThePath) {
  // A dot means different things: "src/log/log.h" loses what follows it, while a dotted name
  // without slashes keeps its last part.
  EXPECT_EQ(module_name_of("/src/sync/core/sync_thread.cpp"), "sync_thread");
  EXPECT_EQ(module_name_of("src/log/log.h"), "log");
  EXPECT_EQ(module_name_of("quarn.sync.core.sync_thread"), "sync_thread");
  EXPECT_EQ(module_name_of("/tmp/noextension"), "noextension");
  EXPECT_EQ(module_name_of(""), "Unknown module");
}

}  // namespace
}  // namespace quarn::log
