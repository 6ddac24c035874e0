// Standard error captured into the log, in a real second process whose capture fails.
//
// The other process is this test program itself, started again with QUARN_STDERR_CAPTURE_CHILD
// set: before any test would run, it captures standard error into a log whose only handler fails
// on every record (with the developer build's error policy, which raises the failure at the
// logging call, so the capture's reader ends), waits for the reader to be gone, writes to
// descriptor 2 and reports on standard output that it is still alive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/log.h"
#include "desktop_utils/log/logger.h"
#include "desktop_utils/thread_utils.h"
#include "log/config.h"
#include "log/stream_to_logger.h"
#include "support/run_program.h"

namespace quarn::log {
namespace {

constexpr const char* kChildVariable = "QUARN_STDERR_CAPTURE_CHILD";

class FailingHandler : public Handler {
 protected:
  void emit(const LogRecord&) override { throw std::runtime_error("the log cannot be written"); }
};

bool reader_running() {
  const auto threads = registered_threads();
  return std::any_of(threads.begin(), threads.end(), [](const ThreadInfo& t) { return t.name == "StderrToLog"; });
}

void write_text(int fd, std::string_view text) {
  if (::write(fd, text.data(), text.size()) < 0) std::_Exit(3);
}

// Waits (bounded) until the reader thread is running or gone; the child gives up with `code`.
void wait_until_reader(bool running, int code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reader_running() != running) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(code);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls a condition
  }
}

[[noreturn]] void run_child() {
  Logger& root = logger_named(ROOT_LOGGER_NAME);
  root.set_level(Level::DEBUG);
  root.add_handler(std::make_shared<FailingHandler>());
  set_handler_error_policy(&handle_logging_error);
  redirect_stderr_to_log();
  wait_until_reader(true, 4);
  write_text(2, "a line the log cannot take\n");
  wait_until_reader(false, 5);
  write_text(2, "written after the capture ended\n");
  write_text(1, "still alive\n");
  std::_Exit(0);
}

[[maybe_unused]] const bool kIsChild = [] {
  if (std::getenv(kChildVariable) != nullptr) run_child();
  return false;
}();

TEST(StderrCaptureTest, ACaptureWhoseReaderEndsPutsStandardErrorBack) {
  auto result = test_support::run_program("/proc/self/exe", {},
                                          {{kChildVariable, "1"}, {"QUARN_FROZEN_BUILD", "0"}});
  // Before, the next write to descriptor 2 met a pipe without a reader: SIGPIPE, 128 + 13.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "still alive\n");
  EXPECT_THAT(result.err, ::testing::HasSubstr("written after the capture ended\n"));
}

}  // namespace
}  // namespace quarn::log
