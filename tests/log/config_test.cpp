#include "log/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop_utils/log/flush_timer.h"
#include "log/log.h"
#include "log/log_config_fixture.h"
#include "log/switchable_file_handler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quarn::log {
namespace {

namespace fs = std::filesystem;
using testing_support::ProgramLoggingTest;

// The file as a reader sees it once the handlers have written out what they buffer.
std::string read_file(const fs::path& path) {
  flush_all_handlers();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class ConfigureLoggingTest : public ProgramLoggingTest {
 protected:
  testing::TempDir dir_;
};

TEST_F(ConfigureLoggingTest, WritesConciseLinesToTheLogFile) {
  fs::path file = dir_ / "Quarn Sync-4.0.8127.log";
  configure({.logging_level = Level::INFO, .log_file_sys_path = file.string(), .redirect_stderr = false});
  QLOG_DEBUG("below the level");
  QLOG_INFO("Started {} with {} threads", "sync", 7);
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u) << read_file(file);
  std::regex concise(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + std::to_string(::getpid()) +
                     R"( INFO    MainThread           config_test           Started sync with 7 threads)");
  EXPECT_TRUE(std::regex_match(lines[0], concise)) << lines[0];
  EXPECT_EQ(logger_named(ROOT_LOGGER_NAME).get_effective_level(), Level::INFO);
  EXPECT_FALSE(logger_named(ROOT_LOGGER_NAME).propagate());
}

TEST_F(ConfigureLoggingTest, ASecondConfigurationDoesNotKeepTheFirstOnesHandlers) {
  fs::path first = dir_ / "Quarn Sync-4.0.1.log";
  fs::path second = dir_ / "Quarn Sync-4.0.2.log";
  configure({.log_file_sys_path = first.string(), .redirect_stderr = false});
  QLOG_INFO("one");
  configure({.log_file_sys_path = second.string(), .redirect_stderr = false});
  QLOG_INFO("two");
  EXPECT_EQ(lines_of(read_file(first)).size(), 1u);
  EXPECT_EQ(lines_of(read_file(second)).size(), 1u);
  EXPECT_EQ(logger_named(ROOT_LOGGER_NAME).handlers().size(), 2u) << "remote and file";
  EXPECT_EQ(logger_named(HTTP_CLIENT_LOGGER_NAME).handlers().size(), 2u);
  EXPECT_EQ(logger_named(HTTP_CLIENT_LOGGER_NAME).get_effective_level(), Level::WARNING);
}

TEST_F(ConfigureLoggingTest, ThePackagedBuildKeepsWarningWithoutAGivenLevel) {
  configure_logging({.log_to_stdout = false, .redirect_stderr = false});
  EXPECT_EQ(logger_named(ROOT_LOGGER_NAME).get_effective_level(), Level::WARNING);
  EXPECT_FALSE(detail::may_be_enabled(Level::INFO)) << "a disabled level stays one compare";
}

TEST_F(ConfigureLoggingTest, TheConsoleShowsTheSameLines) {
  ::testing::internal::CaptureStdout();
  configure({.log_to_stdout = true, .redirect_stderr = false});
  QLOG_WARNING("to the console");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" WARNING MainThread           config_test           to the console\n"), std::string::npos)
      << out;
}

TEST_F(ConfigureLoggingTest, TheSwitchableFileContinuesInTheNewFile) {
  fs::path first = dir_ / "first.log";
  fs::path second = dir_ / "second.log";
  configure({.log_file_sys_path = first.string(), .use_switchable_log_handler = true, .redirect_stderr = false});
  QLOG_INFO("in the first");
  set_sync_log_file_sys_path(second.string());
  EXPECT_FALSE(fs::exists(second)) << "nothing happens before the next record";
  QLOG_INFO("in the second");
  EXPECT_EQ(lines_of(read_file(first)).size(), 1u);
  ASSERT_EQ(lines_of(read_file(second)).size(), 1u);
  EXPECT_TRUE(read_file(second).ends_with("in the second\n"));
}

TEST(SwitchableFileHandlerTest, DoesNotSwitchWhileSwitchingIsNotAllowed) {
  testing::TempDir dir;
  bool allowed = false;
  auto handler = std::make_shared<SwitchableFileHandler>((dir / "a.log").string(), [&] { return allowed; });
  Logger& logger = logger_named("switch_test");
  logger.set_propagate(false);
  logger.set_level(Level::INFO);
  logger.add_handler(handler);
  handler->switch_log_file((dir / "b.log").string());
  QLOG_TO(logger, Level::INFO, "held");
  allowed = true;
  QLOG_TO(logger, Level::INFO, "switched");
  logger.remove_handler(handler);
  EXPECT_EQ(read_file(dir / "a.log"), "held\n");
  EXPECT_EQ(read_file(dir / "b.log"), "switched\n");
}

// A handler whose every write fails.
struct BrokenHandler : Handler {
  std::atomic<int> calls{0};
  void emit(const LogRecord&) override {
    ++calls;
    throw std::runtime_error("disk on fire");
  }
};

TEST_F(ConfigureLoggingTest, AFailingHandlerIsReportedTwiceAndLoggingGoesOn) {
  configure({.redirect_stderr = false});
  test_support::LogCapture capture;
  auto broken = std::make_shared<BrokenHandler>();
  logger_named(ROOT_LOGGER_NAME).add_handler(broken);
  QLOG_WARNING("first {}", 1);
  QLOG_WARNING("second");
  logger_named(ROOT_LOGGER_NAME).remove_handler(broken);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].message, "first 1");
  EXPECT_TRUE(records[1].message.starts_with("Error logging record: ex: runtime_error, record: <LogRecord: "))
      << records[1].message;
  EXPECT_TRUE(records[1].no_remote_log);
  EXPECT_EQ(records[1].exception_class, "runtime_error");
  EXPECT_EQ(records[1].unique_unformatted_message, "Error logging record: ex: runtime_error, record: first {}");
  EXPECT_TRUE(records[2].message.starts_with(
      "Error logging record: ex: runtime_error, filename: (unknown file), line: 0, record: <LogRecord: "))
      << records[2].message;
  EXPECT_TRUE(records[2].remote_log);
  EXPECT_EQ(records[3].message, "second");
  EXPECT_EQ(broken->calls.load(), 6) << "the reports reach the broken handler, which does not report about them";
  // The short report reaches telemetry, the one with the traceback does not.
  auto logs = sink_->logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1].unformatted,
            "Error logging record: ex: runtime_error, filename: {}, line: {}, record: first {}");
}

class DeveloperBuildLoggingTest : public ProgramLoggingTest {
 protected:
  DeveloperBuildLoggingTest() : ProgramLoggingTest(false) {}
};

TEST_F(DeveloperBuildLoggingTest, AFailingHandlerRaisesAtTheLoggingCall) {
  configure({.redirect_stderr = false});
  auto broken = std::make_shared<BrokenHandler>();
  logger_named(ROOT_LOGGER_NAME).add_handler(broken);
  EXPECT_THROW(QLOG_WARNING("boom"), std::runtime_error);
  logger_named(ROOT_LOGGER_NAME).remove_handler(broken);
  EXPECT_EQ(logger_named(ROOT_LOGGER_NAME).get_effective_level(), Level::DEBUG) << "DEBUG without a given level";
}

TEST_F(ConfigureLoggingTest, FailedAssertionsAreLoggedOnTheLibraryRoot) {
  configure({.redirect_stderr = false});
  test_support::LogCapture capture;
  EXPECT_THROW(quarn_assert_equal(1, 2, "while reading {}", "x"), AssertionError);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger_name, DESKTOP_UTILS_ROOT_LOGGER_NAME);
  EXPECT_EQ(records[0].level, Level::ERROR);
  EXPECT_EQ(records[0].module, "quarn_assert");
  EXPECT_NE(records[0].message.find("1 is not equal to 2. while reading x\nTraceback (most recent call last):\n"),
            std::string::npos)
      << records[0].message;
}

TEST_F(ConfigureLoggingTest, LinesFromManyThreadsNeverInterleave) {
  fs::path file = dir_ / "Quarn Sync-4.0.8127.log";
  configure({.log_file_sys_path = file.string(), .redirect_stderr = false});
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) QLOG_INFO("thread {} record {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::regex whole(R"(.* INFO    .{20} config_test           thread \d record \d+ x{100})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(ConfigureLoggingTest, StandardErrorShowsInTheLogAsDebugLines) {
  fs::path file = dir_ / "Quarn Sync-4.0.8127.log";
  configure({.log_file_sys_path = file.string()});
  constexpr std::string_view text = "library says {braces} stay\nsecond line\n";
  ASSERT_EQ(::write(2, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::fprintf(stderr, "from stdio %d\n", 42);
  std::fflush(stderr);
  EXPECT_TRUE(eventually([&] { return read_file(file).find("from stdio 42") != std::string::npos; }))
      << read_file(file);
  restore_stderr();
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG   StderrToLog          stream_to_logger      library says {braces} stay"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" second line"));
  EXPECT_TRUE(lines[2].ends_with(" from stdio 42"));
}

}  // namespace
}  // namespace quarn::log
