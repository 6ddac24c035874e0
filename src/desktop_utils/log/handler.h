// Handlers write records somewhere (a stream, a file, telemetry); filters decide which records a
// handler takes.
//
// A handler is set up (level, formatter, filters) before it is attached to a logger and is then
// shared by every thread that logs. `handle` filters the record, formats it on the calling thread
// and writes it under the handler's own re-entrant lock (`lock()`), so lines never interleave. A
// failure while writing goes to the process-wide handler error policy, which the program replaces
// at start-up; the standard policy prints a short report to the original standard error.
//
// The stream and file handlers buffer their lines (`BufferedHandler`): a record below WARNING may
// reach its file up to about one second after it was logged, and a crash (an abort, a fatal
// signal, `_exit`) loses at most the last second of such records. WARNING and above are written,
// with every line buffered before them, before the logging call returns; a normal exit writes
// everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
  void format_to(const LogRecord& record, std::string& out) const;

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

// Writes lines to a descriptor through a buffer of `kBufferCapacity` bytes, guarded by the handler
// lock. The buffer is written out, in one write for all its lines:
//   - when it cannot take the next line (a line longer than the buffer is written on its own);
//   - at once when a record of WARNING or above was buffered, before the logging call returns;
//   - by the process's flush timer once its oldest line has waited `kBufferedLineMaxAge`;
//   - before the descriptor is closed or replaced (rotation, switching, `close`, destruction);
//   - at process exit (and from then on every line is written at once), and before `fork`, so a
//     child starts with nothing of its parent's buffered.
// Lines keep the order in which they took the lock, across every write-out and rotation.
class BufferedHandler : public Handler {
 public:
  static constexpr std::size_t kBufferCapacity = 64 * 1024;

  BufferedHandler();
  ~BufferedHandler() override;

  // Writes out what is buffered (a failure goes to the error policy).
  void flush() override { write_out(); }
  // The same, without a virtual call: safe on a handler that is being made or destroyed.
  void write_out();

  // For the flush timer: writes out the buffer when its oldest line was buffered at or before
  // `cutoff` (flush-clock time). Returns when the oldest line still buffered was buffered, if any.
  std::optional<std::chrono::steady_clock::time_point> flush_if_buffered_since(
      std::chrono::steady_clock::time_point cutoff);

  // The number of bytes buffered.
  std::size_t buffered_size();

 protected:
  // Under lock(): buffers a line (its line break included) of a record at `level`, writing out as
  // described above. Throws std::system_error when a write-out fails (what it could not write is
  // dropped).
  void buffer_line_locked(std::string_view line, Level level);
  // Under lock(): writes the buffer to the descriptor.
  void write_out_locked();
  // Under lock(): the descriptor lines go to (-1: none yet), and whether the handler closes it.
  int fd_locked() const { return fd_; }
  void set_fd_locked(int fd, bool owned);
  // Under lock(): writes out, then closes an owned descriptor; a write-out failure is reported.
  void close_fd_locked();

 private:
  friend struct BufferedHandlerAccess;
  void report_write_failure(std::exception_ptr error);

  std::string buffer_;  // guarded by lock()
  int fd_ = -1;         // guarded by lock()
  bool owns_fd_ = false;
  // When the oldest buffered line was buffered (flush-clock nanoseconds; 0: nothing buffered).
  // Written under lock(), read by the flush timer without it.
  std::atomic<std::int64_t> buffered_since_{0};
};

// Writes each record as one line to a descriptor it does not own (standard output by default).
class StreamHandler : public BufferedHandler {
 public:
  explicit StreamHandler(int fd = 1);

  void close() override;

 protected:
  void emit(const LogRecord& record) override;
};

// Appends each record as one line to a file, opened on the first record (or at once) by
// `open_log_file_for_append` (log_file_open.h): a regular file, never reached through a link.
class FileHandler : public BufferedHandler {
 public:
  explicit FileHandler(std::string filename, bool delay = false);
  ~FileHandler() override;

  void close() override;
  // The absolute path of the file written.
  const std::string& base_filename() const { return base_filename_; }

 protected:
  void emit(const LogRecord& record) override;
  // Buffers a formatted line (with its line break) under the lock; subclasses rotate first.
  virtual void write_line(const LogRecord& record, std::string_view line);
  // Under lock(): opens the file (writing out and closing the one open before).
  void open_stream();
  // Under lock(): writes out what is buffered and closes the file.
  void close_stream();
  bool stream_open() const { return fd_locked() >= 0; }
  void set_base_filename(std::string filename) { base_filename_ = std::move(filename); }
  bool closed() const { return closed_; }

 private:
  std::string base_filename_;
  bool closed_ = false;
};

}  // namespace quarn::log
