// Handlers write records somewhere (a stream, a file, telemetry); filters decide which records a
// handler takes.
//
// A handler is set up (level, formatter, filters) before it is attached to a logger and is then
// shared by every thread that logs. `handle` filters the record, formats it on the calling thread
// and writes it under the handler's own re-entrant lock (`lock()`), so lines never interleave. A
// failure while writing goes to the process-wide handler error policy, which the program replaces
// at start-up; the standard policy prints a short report to the original standard error.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_utils/log/formatter.h"
#include "desktop_utils/log/record.h"

namespace quarn::log {

class Filter {
 public:
  virtual ~Filter() = default;
  // True to let the record through.
  virtual bool filter(const LogRecord& record) = 0;
};

class Handler {
 public:
  Handler() = default;
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(Level level) { level_.store(level, std::memory_order_relaxed); }
  void set_formatter(std::shared_ptr<const Formatter> formatter) { formatter_ = std::move(formatter); }
  const std::shared_ptr<const Formatter>& formatter() const { return formatter_; }
  void add_filter(std::shared_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }

  // Whether every filter lets the record through.
  bool filter(const LogRecord& record) const;
  // Filters and emits the record; a failure goes to the handler error policy.
  void handle(const LogRecord& record);
  // The record's text with this handler's formatter (the message alone without one).
  std::string format(const LogRecord& record) const;

  virtual void flush() {}
  // Releases what the handler holds; later records are dropped.
  virtual void close() {}

  // Reports a failure to write `record` through the error policy.
  void handle_error(const LogRecord& record, std::exception_ptr error);
  // Marks the handler as reporting an error; false when it already is (the policy then returns).
  bool begin_handling_error() { return !handling_error_.exchange(true); }
  void end_handling_error() { handling_error_.store(false); }

  std::recursive_mutex& lock() { return lock_; }

 protected:
  virtual void emit(const LogRecord& record) = 0;

 private:
  std::atomic<Level> level_{Level::NOTSET};
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::recursive_mutex lock_;
  std::atomic<bool> handling_error_{false};
};

using HandlerList = std::vector<std::shared_ptr<Handler>>;

// What every handler does with an error raised while it wrote a record.
using HandlerErrorPolicy = void (*)(Handler& handler, const LogRecord& record, std::exception_ptr error);
void set_handler_error_policy(HandlerErrorPolicy policy);  // null restores the standard policy
// The standard policy: a short report on the original standard error.
void report_handler_error_on_stderr(Handler& handler, const LogRecord& record, std::exception_ptr error);

// Writes all of `text` to `fd`, retrying short writes; throws std::system_error on failure.
void write_all(int fd, std::string_view text);

// The descriptor that reaches the process's original standard error, even while standard error is
// captured into the log.
int original_stderr_fd();
void set_original_stderr_fd(int fd);

// Writes each record as one line to a descriptor it does not own (standard output by default).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(int fd = 1) : fd_(fd) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  int fd_;
};

// Appends each record as one line to a file, opened on the first record (or at once) by
// `open_log_file_for_append` (log_file_open.h): a regular file, never reached through a link.
class FileHandler : public Handler {
 public:
  explicit FileHandler(std::string filename, bool delay = false);
  ~FileHandler() override;

  void close() override;
  // The absolute path of the file written.
  const std::string& base_filename() const { return base_filename_; }

 protected:
  void emit(const LogRecord& record) override;
  // Writes a formatted line (with its line break) under the lock; subclasses rotate first.
  virtual void write_line(const LogRecord& record, std::string_view line);
  void open_stream();
  void close_stream();
  bool stream_open() const { return fd_ >= 0; }
  void set_base_filename(std::string filename) { base_filename_ = std::move(filename); }
  bool closed() const { return closed_; }

 private:
  std::string base_filename_;
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace quarn::log
