#include "desktop_utils/log/handler.h"

#include "desktop_utils/log/log_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop_utils/log/flush_timer.h"

namespace quarn::log {

namespace {

std::atomic<HandlerErrorPolicy> g_error_policy{nullptr};
std::atomic<int> g_original_stderr_fd{2};

// A line is formatted into the calling thread's scratch text, which keeps its capacity from one
// record to the next. A record formatted while another is (a formatter that logs) takes the scratch
// away and the outer one makes a new one.
// Once the thread's scratch is destroyed (the thread is ending), records use a text of their own.
thread_local bool tl_line_gone = false;
struct LineScratch {
  LineScratch() = default;
  LineScratch(const LineScratch&) = delete;
  LineScratch& operator=(const LineScratch&) = delete;
  ~LineScratch() { tl_line_gone = true; }
  std::string text;
};
thread_local LineScratch tl_line;

void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The handler lock is held for a few dozen nanoseconds per line: a thread that finds it taken
// tries again for a short while before it sleeps, since a sleep and the wake-up cost microseconds.
std::unique_lock<std::recursive_mutex> lock_held_briefly(std::recursive_mutex& mutex) {
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (mutex.try_lock()) return std::unique_lock(mutex, std::adopt_lock);
    for (int i = 0; i < (1 << std::min(attempt, 4)); ++i) pause_briefly();
  }
  return std::unique_lock(mutex);
}

// Formats the record's line, with its line break, into the thread's scratch and hands it to `use`.
template <typename Use>
void with_formatted_line(const Handler& handler, const LogRecord& record, Use&& use) {
  const bool scratch = !tl_line_gone;
  std::string line = scratch ? std::move(tl_line.text) : std::string();
  line.clear();
  handler.format_to(record, line);
  line += '\n';
  use(std::string_view(line));
  if (scratch && !tl_line_gone) tl_line.text = std::move(line);
}

}  // namespace

bool Handler::filter(const LogRecord& record) const {
  for (const auto& f : filters_) {
    if (!f->filter(record)) return false;
  }
  return true;
}

void Handler::handle(const LogRecord& record) {
  if (!filter(record)) return;
  try {
    emit(record);
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

namespace {
const Formatter& default_formatter() {
  static const Formatter* const kDefault = new Formatter();  // never destroyed: records may come late at exit
  return *kDefault;
}
}  // namespace

std::string Handler::format(const LogRecord& record) const {
  return (formatter_ ? *formatter_ : default_formatter()).format(record);
}

void Handler::format_to(const LogRecord& record, std::string& out) const {
  (formatter_ ? *formatter_ : default_formatter()).format_to(record, out);
}

void Handler::handle_error(const LogRecord& record, std::exception_ptr error) {
  HandlerErrorPolicy policy = g_error_policy.load();
  (policy != nullptr ? policy : &report_handler_error_on_stderr)(*this, record, std::move(error));
}

void set_handler_error_policy(HandlerErrorPolicy policy) { g_error_policy.store(policy); }

void report_handler_error_on_stderr(Handler&, const LogRecord& record, std::exception_ptr error) {
  try {
    ExceptionInfo info{error, {}};
    std::string text = fmt::format("--- Logging error ---\n{}\nMessage: {:?}\n--- End of logging error ---\n",
                                   info.format(), record.msg);
    write_all(original_stderr_fd(), text);
  } catch (...) {
    // Nowhere left to report to.
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write log output");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int original_stderr_fd() { return g_original_stderr_fd.load(std::memory_order_relaxed); }
void set_original_stderr_fd(int fd) { g_original_stderr_fd.store(fd); }

BufferedHandler::BufferedHandler() { detail::register_buffered_handler(this); }

BufferedHandler::~BufferedHandler() {
  {
    std::lock_guard guard(lock());
    close_fd_locked();
  }
  detail::unregister_buffered_handler(this);
}

void BufferedHandler::write_out() {
  std::lock_guard guard(lock());
  try {
    write_out_locked();
  } catch (...) {
    report_write_failure(std::current_exception());
  }
}

std::optional<std::chrono::steady_clock::time_point> BufferedHandler::flush_if_buffered_since(
    std::chrono::steady_clock::time_point cutoff) {
  std::int64_t since = buffered_since_.load(std::memory_order_acquire);
  if (since == 0) return std::nullopt;
  if (since > detail::to_flush_ticks(cutoff)) return detail::from_flush_ticks(since);
  write_out();
  return std::nullopt;
}

std::size_t BufferedHandler::buffered_size() {
  std::lock_guard guard(lock());
  return buffer_.size();
}

void BufferedHandler::buffer_line_locked(std::string_view line, Level level) {
  if (buffer_.size() + line.size() > kBufferCapacity) write_out_locked();
  if (line.size() >= kBufferCapacity) {
    if (fd_ >= 0) write_all(fd_, line);
    return;
  }
  const bool at_once = level >= Level::WARNING || detail::buffering_ended();
  if (buffer_.empty()) {
    if (at_once) {
      if (fd_ >= 0) write_all(fd_, line);
      return;
    }
    if (buffer_.capacity() < kBufferCapacity) buffer_.reserve(kBufferCapacity);
    auto now = flush_clock_now();
    buffered_since_.store(detail::to_flush_ticks(now), std::memory_order_release);
    detail::note_lines_buffered(now);
  }
  buffer_ += line;
  if (at_once) write_out_locked();
}

void BufferedHandler::write_out_locked() {
  if (buffer_.empty()) return;
  // What cannot be written is dropped, so that one failure does not hold every later line back.
  struct Clear {
    BufferedHandler& self;
    ~Clear() {
      self.buffer_.clear();
      self.buffered_since_.store(0, std::memory_order_release);
    }
  } clear{*this};
  if (fd_ < 0) return;
  write_all(fd_, buffer_);
}

void BufferedHandler::set_fd_locked(int fd, bool owned) {
  close_fd_locked();
  fd_ = fd;
  owns_fd_ = owned;
}

void BufferedHandler::close_fd_locked() {
  try {
    write_out_locked();
  } catch (...) {
    report_write_failure(std::current_exception());
  }
  if (fd_ >= 0 && owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
}

void BufferedHandler::report_write_failure(std::exception_ptr error) {
  // No record is at hand: the report names the buffered lines instead.
  LogRecord record;
  record.name = "(buffered log lines)";
  record.level = Level::ERROR;
  record.msg = "Buffered log lines could not be written";
  try {
    handle_error(record, error);
  } catch (...) {
    report_handler_error_on_stderr(*this, record, error);
  }
}

StreamHandler::StreamHandler(int fd) {
  std::lock_guard guard(lock());
  set_fd_locked(fd, false);
}

void StreamHandler::close() {
  std::lock_guard guard(lock());
  close_fd_locked();
}

void StreamHandler::emit(const LogRecord& record) {
  with_formatted_line(*this, record, [&](std::string_view line) {
    auto guard = lock_held_briefly(lock());
    if (fd_locked() < 0) return;
    buffer_line_locked(line, record.level);
  });
}

FileHandler::FileHandler(std::string filename, bool delay)
    : base_filename_(std::filesystem::absolute(filename).lexically_normal().string()) {
  if (!delay) {
    std::lock_guard guard(lock());
    open_stream();
  }
}

FileHandler::~FileHandler() = default;

void FileHandler::close() {
  std::lock_guard guard(lock());
  closed_ = true;
  close_stream();
}

void FileHandler::emit(const LogRecord& record) {
  with_formatted_line(*this, record, [&](std::string_view line) {
    auto guard = lock_held_briefly(lock());
    if (closed_) return;
    write_line(record, line);
  });
}

void FileHandler::write_line(const LogRecord& record, std::string_view line) {
  if (!stream_open()) open_stream();
  buffer_line_locked(line, record.level);
}

void FileHandler::open_stream() {
  int fd = open_log_file_for_append(base_filename_);
  set_fd_locked(fd, true);
}

void FileHandler::close_stream() { close_fd_locked(); }

}  // namespace quarn::log
