// For tests: captures the records that reach a logger, as plain values a test can inspect.
//
//   quarn::test_support::LogCapture capture;              // on "quarn_root", at DEBUG
//   QLOG_INFO("Uploaded {} bytes", 3);
//   EXPECT_TRUE(capture.contains("Uploaded 3 bytes"));
//
// While it lives, the logger's level is the capture's level; on destruction the handler is
// removed and the level restored. Records may arrive from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/logger.h"

namespace quarn::test_support {

struct CapturedRecord {
  std::string logger_name;
  log::Level level = log::Level::NOTSET;
  std::string templ;
  std::string message;
  std::string unique_unformatted_message;
  std::string line;  // the record through the capture's formatter
  std::string pathname;
  int lineno = 0;
  std::string func_name;
  std::string module;
  std::string thread_name;
  bool remote_log = false;
  bool no_remote_log = false;
  bool has_exc_info = false;
  std::string exception_class;  // "NoneType" for exception information asked for outside a handler
};

class CaptureHandler : public log::Handler {
 public:
  std::vector<CapturedRecord> records() const;
  void clear();

 protected:
  void emit(const log::LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name = "quarn_root", log::Level level = log::Level::DEBUG,
                      std::shared_ptr<const log::Formatter> formatter = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const { return handler_->records(); }
  std::vector<std::string> messages() const;
  // Whether some record's message contains `text`.
  bool contains(std::string_view text) const;
  void clear() { handler_->clear(); }
  const std::shared_ptr<CaptureHandler>& handler() const { return handler_; }

 private:
  log::Logger& logger_;
  log::Level previous_level_;
  std::shared_ptr<CaptureHandler> handler_;
};

}  // namespace quarn::test_support
