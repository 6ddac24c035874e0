/*
 * Tests how file handlers hold back lines below WARNING and when those lines reach the file: after
 * a second, on a more severe record, on a full buffer, at a rotation, around a fork and at process
 * exit. The fixture attaches handlers to one logger and replaces the flush clock, so tests decide
 * when time passes and run timer passes themselves. Files are read back without a flush wherever
 * the moment of writing is what is tested. Other tests run several threads to check that records
 * are neither lost nor reordered.
 */
#include "desktop_utils/log/flush_timer.h"
#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/logger.h"
#include "desktop_utils/log/rotating_handlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/file_times.h"
#include "support/log_capture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

// The clock is installed as a plain function, so its time has to live outside the fixture. It is
// atomic because threads other than the test's may read it while the test moves it.
std::atomic<std::int64_t> g_flush_now_ms{0};
std::chrono::steady_clock::time_point test_flush_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_flush_now_ms.load()));
}

// Logging threads read this while the rotation test moves it past midnight, hence the atomic.
std::atomic<std::time_t> g_log_now{0};
std::chrono::system_clock::time_point test_log_clock() {
  return std::chrono::system_clock::from_time_t(g_log_now.load());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines "<thread> <n>" grouped by thread, in file order.
std::map<std::string, std::vector<int>> numbers_by_thread(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<int>> numbers;
  for (const std::string& line : lines) {
    // "t2 17" files 17 under "t2". A line without a number after the blank makes stoi throw, so
    // garbled output fails the test too.
    std::size_t blank = line.find(' ');
    numbers[line.substr(0, blank)].push_back(std::stoi(line.substr(blank + 1)));
  }
  return numbers;
}

// Comparing with this sequence catches lost, repeated and reordered numbers in one step:
// zero_to(3) is {0, 1, 2}.
std::vector<int> zero_to(int count) {
  std::vector<int> numbers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i;
  return numbers;
}

// A logger of its own with file handlers writing bare messages; the flush timer goes by a clock
// the test moves.
class BufferedHandlerTest : public ::testing::Test {
 protected:
  BufferedHandlerTest() : logger_(logger_named("buffered_handler_test")) {
    g_flush_now_ms = 5'000'000;
    set_flush_clock(&test_flush_clock);
    // DEBUG lets the low levels through to the buffer, and switching propagation off keeps the
    // records out of handlers on parent loggers.
    logger_.set_level(Level::DEBUG);
    logger_.set_propagate(false);
  }
  // The body runs before the members are destroyed, so the handlers leave the logger while dir_
  // still exists. The clocks are put back last, for the tests that follow.
  ~BufferedHandlerTest() override {
    for (const auto& handler : handlers_) logger_.remove_handler(handler);
    set_flush_clock(nullptr);
    set_log_clock(nullptr);
  }

  // Returns the concrete type so that a test can call flush() or buffered_size(), and remembers
  // the handler so that the destructor can detach it.
  template <typename H>
  std::shared_ptr<H> add(std::shared_ptr<H> handler) {
    handler->set_formatter(std::make_shared<const Formatter>("%(message)s"));
    logger_.add_handler(handler);
    handlers_.push_back(handler);
    return handler;
  }
  void log(Level level, std::string_view text) { logger_.log(level, {}, std::source_location::current(), text); }
  void advance(std::chrono::milliseconds by) { g_flush_now_ms += by.count(); }

  testing::TempDir dir_;
  Logger& logger_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The second is counted from the oldest buffered line. "first" is logged at 0 ms and "second" at
// 600 ms; the pass at 999 ms writes nothing, and the pass at 1000 ms writes both, although
// "second" has waited only 400 ms.
TEST_F(BufferedHandlerTest, LinesBelowWarningAreWrittenOnceTheOldestHasWaitedASecond) {
  fs::path file = dir_ / "a.log";
  add(std::make_shared<FileHandler>(file.string()));
  log(Level::INFO, "first");
  EXPECT_EQ(read_file(file), "");
  advance(600ms);
  log(Level::DEBUG, "second");
  ASSERT_TRUE(run_flush_timer_pass()) << "the first buffered line starts the timer";
  EXPECT_EQ(read_file(file), "");
  advance(399ms);
  ASSERT_TRUE(run_flush_timer_pass());
  EXPECT_EQ(read_file(file), "") << "999 ms";
  advance(1ms);
  ASSERT_TRUE(run_flush_timer_pass());
  EXPECT_EQ(read_file(file), "first\nsecond\n") << "the whole buffer goes once its oldest line is due";

  // The buffer is empty again, so "third" starts a second of its own instead of inheriting the
  // earlier deadline.
  log(Level::INFO, "third");
  advance(999ms);
  ASSERT_TRUE(run_flush_timer_pass());
  EXPECT_EQ(read_file(file), "first\nsecond\n");
  advance(1ms);
  ASSERT_TRUE(run_flush_timer_pass());
  EXPECT_EQ(read_file(file), "first\nsecond\nthird\n");
}

TEST_F(BufferedHandlerTest, WarningAndAboveAreWrittenAtOnceAfterEverythingBufferedBeforeThem) {
  fs::path file = dir_ / "a.log";
  add(std::make_shared<FileHandler>(file.string()));
  // file_after is the whole file right after the record is logged. The clock stands still here, so
  // a change in the file can't come from a line growing old.
  struct Case {
    Level level;
    std::string_view text;
    std::string_view file_after;
  };
  const Case cases[] = {
      {Level::DEBUG, "d1", ""},
      {Level::INFO, "i1", ""},
      {Level::WARNING, "w1", "d1\ni1\nw1\n"},
      {Level::WARNING, "w2", "d1\ni1\nw1\nw2\n"},
      {Level::INFO, "i2", "d1\ni1\nw1\nw2\n"},
      {Level::ERROR, "e1", "d1\ni1\nw1\nw2\ni2\ne1\n"},
      {Level::DEBUG, "d2", "d1\ni1\nw1\nw2\ni2\ne1\n"},
      {Level::CRITICAL, "c1", "d1\ni1\nw1\nw2\ni2\ne1\nd2\nc1\n"},
  };
  for (const Case& c : cases) {
    log(c.level, c.text);
    EXPECT_EQ(read_file(file), c.file_after) << "after " << c.text;
  }
}

TEST_F(BufferedHandlerTest, AFullBufferIsWrittenOutAndTheRestFollowsInOrder) {
  fs::path file = dir_ / "a.log";
  auto handler = add(std::make_shared<FileHandler>(file.string()));
  std::string expected;
  // A line is 5 digits, a blank and 94 letters, 101 bytes with its newline. The loop ends once
  // more than one buffer's worth has been logged, so at least one write must have happened.
  for (int i = 0; expected.size() <= BufferedHandler::kBufferCapacity; ++i) {
    std::string text = fmt::format("{:05d} {}", i, std::string(94, 'x'));
    log(Level::INFO, text);
    expected += text + "\n";
  }
  std::string written = read_file(file);
  EXPECT_FALSE(written.empty()) << "the buffer was full";
  EXPECT_LE(written.size(), BufferedHandler::kBufferCapacity);
  EXPECT_TRUE(expected.starts_with(written)) << "whole lines, in order";
  // File and buffer together must account for every byte logged; a smaller sum would mean lines
  // were dropped when the buffer filled.
  EXPECT_EQ(written.size() + handler->buffered_size(), expected.size());
  handler->flush();
  EXPECT_EQ(read_file(file), expected);

  // A line longer than the buffer goes out on its own, after what was buffered before it.
  log(Level::INFO, "short");
  // At ten bytes over the capacity, this line can't fit even into an empty buffer.
  std::string long_line(BufferedHandler::kBufferCapacity + 10, 'y');
  log(Level::INFO, long_line);
  EXPECT_EQ(read_file(file), expected + "short\n" + long_line + "\n");
}

TEST_F(BufferedHandlerTest, ARotationLosesAndReordersNothingThatWasBuffered) {
  // The log clock is set to a minute before midnight before the handler is constructed, so the
  // real time of day plays no part in the rotation.
  set_log_clock(&test_log_clock);
  g_log_now = test_support::local_time(2024, 6, 1, 23, 59, 0);
  fs::path file = dir_ / "day.log";
  auto handler = std::make_shared<TimedRotatingFileHandler>(file.string(), "midnight", 1, 0);
  // The handler bypasses add() because its lines need the day in front, which later shows in which
  // file a record belongs.
  handler->set_formatter(std::make_shared<const Formatter>("%(asctime)s %(message)s", "%Y-%m-%d"));
  logger_.add_handler(handler);
  handlers_.push_back(handler);

  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  // The clock moves only after 6000 of the 12000 records are logged, so the first day is sure to
  // have some.
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        log(Level::INFO, fmt::format("t{} {}", t, i));
        ++logged;
      }
    });
  }
  while (logged.load() < kThreads * kRecords / 2) std::this_thread::yield();
  g_log_now = test_support::local_time(2024, 6, 2, 0, 0, 1);  // midnight passes while they log
  for (auto& thread : threads) thread.join();
  // The last INFO lines may still be buffered; without this flush the file would be read too
  // early.
  handler->flush();

  fs::path rotated = dir_ / "day.log.2024-06-01";
  ASSERT_TRUE(fs::exists(rotated));
  // Lines "<day> <thread> <n>": the day each record was made.
  auto split = [](const std::vector<std::string>& lines, std::set<std::string>& days) {
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
      // In "2024-06-01 t2 17" the day is the first 10 characters, and the message "t2 17" begins
      // at index 11.
      days.insert(line.substr(0, 10));
      messages.push_back(line.substr(11));
    }
    return messages;
  };
  std::set<std::string> old_days;
  std::set<std::string> new_days;
  auto before = split(lines_of(read_file(rotated)), old_days);
  auto after_lines = lines_of(read_file(file));
  ASSERT_FALSE(after_lines.empty());
  EXPECT_TRUE(after_lines.front().starts_with("2024-06-02 "))
      << "the new file opens with the record that rotated it: what was buffered went to the old file";
  auto after = split(after_lines, new_days);
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(old_days, std::set<std::string>{"2024-06-01"});
  auto old_numbers = numbers_by_thread(before);
  auto new_numbers = numbers_by_thread(after);
  for (int t = 0; t < kThreads; ++t) {
    std::string name = fmt::format("t{}", t);
    // Appending a thread's numbers from the new file to those from the old one must give 0 to
    // 2999; a record written to the wrong side of the rotation breaks the sequence.
    std::vector<int> all = old_numbers[name];
    all.insert(all.end(), new_numbers[name].begin(), new_numbers[name].end());
    EXPECT_EQ(all, zero_to(kRecords)) << name << ": every record once, in order, the older ones in the older file";
  }
}

TEST_F(BufferedHandlerTest, AForkedChildInheritsNothingBufferedAndWritesItsOwnLinesAtOnce) {
  fs::path file = dir_ / "a.log";
  add(std::make_shared<FileHandler>(file.string()));
  // This line is below WARNING and nothing here flushes it. The expected file still has it once
  // and ahead of the child's line, so it must be written before the child logs, and the child must
  // not write a second copy.
  log(Level::INFO, "parent, before the fork");
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The alarm kills a child that hangs while logging, so the parent's waitpid returns and the
  // status check fails instead of the test waiting forever.
  if (child == 0) {
    ::alarm(60);
    log(Level::INFO, "child");
    ::_exit(0);  // no exit handlers: what the child buffered would be lost
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  log(Level::INFO, "parent, after the fork");
  // The logger and handlers_ each hold a reference. Both must let go before the handler is
  // destroyed and its last line can be read from the file.
  logger_.remove_handler(handlers_.back());
  handlers_.clear();  // the handler goes, writing out what it holds
  EXPECT_EQ(read_file(file), "parent, before the fork\nchild\nparent, after the fork\n");
}

// Carries the log path to the child process. When it is unset, as in an ordinary run, the child's
// test skips itself.
constexpr const char* kChildFileVariable = "QUARN_BUFFERED_LOG_CHILD_FILE";
constexpr int kChildThreads = 3;
constexpr int kChildRecords = 500;

// Run by the test below in a child process: logs below WARNING and returns, leaving the handler in
// place for the process's exit to write out.
TEST(BufferedLogChild, LogsAndReturns) {
  const char* path = std::getenv(kChildFileVariable);
  if (path == nullptr) GTEST_SKIP() << "runs as the child of AChildThatLogsAndExitsNormallyLeavesEveryLine";
  Logger& logger = logger_named("buffered_log_child");
  logger.set_level(Level::INFO);
  logger.set_propagate(false);
  // The logger shares ownership, so the handler survives the end of this function with lines still
  // buffered. Flushing or removing it here would defeat the exit test.
  auto handler = std::make_shared<FileHandler>(path);
  handler->set_formatter(std::make_shared<const Formatter>("%(message)s"));
  logger.add_handler(handler);
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChildRecords; ++i)
        logger.log(Level::INFO, {}, std::source_location::current(), fmt::runtime("t{} {}"), t, i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(BufferedHandlerExitTest, AChildThatLogsAndExitsNormallyLeavesEveryLine) {
  testing::TempDir dir;
  fs::path file = dir / "child.log";
  // The /proc link leads to the running test binary, which is started again with a filter that
  // picks the child's test alone.
  auto result = test_support::run_program(fs::read_symlink("/proc/self/exe").string(),
                                          {"--gtest_filter=BufferedLogChild.LogsAndReturns"},
                                          {{kChildFileVariable, file.string()}});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  auto lines = lines_of(read_file(file));
  // Three threads with 500 records each make 1500 lines.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kChildThreads * kChildRecords));
  auto numbers = numbers_by_thread(lines);
  for (int t = 0; t < kChildThreads; ++t) EXPECT_EQ(numbers[fmt::format("t{}", t)], zero_to(kChildRecords));
}

TEST_F(BufferedHandlerTest, HandlersChangingWhileOtherThreadsLogMissNoRecordOfTheHandlersKept) {
  // It is attached without add(), so the destructor doesn't know of it and the test removes it
  // itself.
  auto kept = std::make_shared<test_support::CaptureHandler>();
  logger_.add_handler(kept);
  constexpr int kThreads = 4;
  constexpr int kRecords = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRecords; ++i) log(Level::INFO, "record");
    });
  }
  // Keeps changing the handler list and setting the level while the others log. The level set is
  // the one already in force, so no INFO record may be filtered out.
  std::thread churn([&] {
    while (!done.load()) {
      auto passing = std::make_shared<test_support::CaptureHandler>();
      logger_.add_handler(passing);
      logger_.set_level(Level::DEBUG);
      logger_.remove_handler(passing);
    }
  });
  for (auto& thread : threads) thread.join();
  // Set only after the loggers have been joined, so the changes go on for as long as records are
  // being made.
  done = true;
  churn.join();
  logger_.remove_handler(kept);
  EXPECT_EQ(kept->records().size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace quarn::log
