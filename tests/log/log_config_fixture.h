// Shared by the tests of the program's logging: a configuration made for the test and undone
// after it, a packaged or developer build, and a telemetry sink that records what it gets.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "log/config.h"
#include "log/stream_to_logger.h"
#include "log/telemetry_sink.h"
#include "support/scoped_environment_variable.h"
#include "util/version_utils.h"

namespace quarn::log::testing_support {

// Owns its strings because record_log receives views, which need not stay valid after the call
// returns.
struct SentLog {
  std::string level;
  std::string path;
  int line = 0;
  std::string message;
  std::string unformatted;
};

// Writers and readers take the same mutex, and the readers return copies, so a test can inspect a
// snapshot while other threads go on logging.
class RecordingSink : public TelemetrySink {
 public:
  void record_log(std::string_view log_level, std::string_view path_name, int line_number, std::string_view message,
                  std::string_view unformatted_message) override {
    {
      std::lock_guard guard(mutex_);
      logs_.push_back({std::string(log_level), std::string(path_name), line_number, std::string(message),
                       std::string(unformatted_message)});
    }
    // Called after the inner scope has released the mutex. The callback may log and come back into
    // this sink, or call logs(); with the non-recursive mutex still held, that would deadlock.
    if (on_record) on_record();
  }
  void record_exception(const ExceptionInfo& exception, std::string_view stack_trace) override {
    std::lock_guard guard(mutex_);
    // Joined with "|" so that a test can check the class name and the start of the trace in one
    // comparison.
    exceptions_.push_back(exception.class_name() + "|" + std::string(stack_trace));
  }
  std::vector<SentLog> logs() const {
    std::lock_guard guard(mutex_);
    return logs_;
  }
  std::vector<std::string> exceptions() const {
    std::lock_guard guard(mutex_);
    return exceptions_;
  }
  // Not guarded by the mutex, so set it before other threads can log.
  std::function<void()> on_record;

 private:
  mutable std::mutex mutex_;
  std::vector<SentLog> logs_;
  std::vector<std::string> exceptions_;
};

class ProgramLoggingTest : public ::testing::Test {
 protected:
  explicit ProgramLoggingTest(bool packaged = true)
      : frozen_(std::string(kFrozenBuildVariable), packaged ? "1" : "0") {
    set_telemetry_sink(sink_);
  }
  // Puts back process-wide state that would otherwise leak into the next test. The body runs
  // before frozen_ is destroyed, so this cleanup still sees the build kind the test chose.
  ~ProgramLoggingTest() override {
    restore_stderr();
    set_telemetry_sink(nullptr);
    dict_config(LoggingConfig{});
    set_handler_error_policy(nullptr);
    set_assertion_failure_hook(nullptr);
    set_stack_snapshot_threshold(Level::NOTSET);
    logger_named(ROOT_LOGGER_NAME).set_level(Level::NOTSET);
  }

  // Fills in only what the caller left unset, so an explicit level or stdout choice wins. The
  // constructor does not call it; a test has to do so before it logs.
  void configure(LoggingSetup setup = {}) {
    if (!setup.logging_level) setup.logging_level = Level::DEBUG;
    if (!setup.log_to_stdout) setup.log_to_stdout = false;
    configure_logging(setup);
  }

  test_support::ScopedEnvironmentVariable frozen_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace quarn::log::testing_support
