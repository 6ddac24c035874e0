#include "desktop_utils/log/handler.h"

#include "desktop_utils/log/log_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::log {

namespace {

std::atomic<HandlerErrorPolicy> g_error_policy{nullptr};
std::atomic<int> g_original_stderr_fd{2};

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

std::string Handler::format(const LogRecord& record) const {
  if (formatter_) return formatter_->format(record);
  static const Formatter* const kDefault = new Formatter();  // never destroyed: records may come late at exit
  return kDefault->format(record);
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

void StreamHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line += '\n';
  std::lock_guard guard(lock());
  write_all(fd_, line);
}

FileHandler::FileHandler(std::string filename, bool delay)
    : base_filename_(std::filesystem::absolute(filename).lexically_normal().string()) {
  if (!delay) open_stream();
}

FileHandler::~FileHandler() { close_stream(); }

void FileHandler::close() {
  std::lock_guard guard(lock());
  closed_ = true;
  close_stream();
}

void FileHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line += '\n';
  std::lock_guard guard(lock());
  if (closed_) return;
  write_line(record, line);
}

void FileHandler::write_line(const LogRecord&, std::string_view line) {
  if (fd_ < 0) open_stream();
  write_all(fd_, line);
}

void FileHandler::open_stream() {
  int fd = open_log_file_for_append(base_filename_);
  close_stream();
  fd_ = fd;
}

void FileHandler::close_stream() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn::log
