#include "log/stream_to_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_utils/log/log.h"
#include "desktop_utils/thread_utils.h"

namespace quarn::log {

namespace {

constexpr std::size_t kLongestLine = 64 * 1024;
constexpr auto kReaderStopTimeout = std::chrono::seconds(2);

// What the reader thread shares with the thread that ends the capture.
struct Capture {
  explicit Capture(Logger& logger) : stream(logger) {}
  StreamToLogger stream;
  int read_fd = -1;
  int saved_stderr = -1;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;  // guarded by mutex
};

// Never destroyed: the reader may outlive the statics of the process.
struct CaptureSlot {
  std::mutex mutex;
  std::shared_ptr<Capture> capture;  // guarded by mutex
};
CaptureSlot& slot() {
  static CaptureSlot* const instance = new CaptureSlot();
  return *instance;
}

void read_lines(const std::shared_ptr<Capture>& capture) {
  StreamToLogger& stream = capture->stream;
  std::string pending;
  std::array<char, 4096> buffer{};
  while (true) {
    ssize_t n = ::read(capture->read_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      stream.write(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() >= kLongestLine) stream.write(std::exchange(pending, {}));
  }
  if (!pending.empty()) stream.write(pending);
}

// Puts the original standard error back on descriptor 2. The caller holds the slot's mutex and has
// taken the capture out of the slot.
void put_back_stderr(const Capture& capture) {
  ::dup2(capture.saved_stderr, 2);  // drops the last write end of the pipe: the reader sees its end
  set_original_stderr_fd(2);
  ::close(capture.saved_stderr);
}

void reader_main(std::shared_ptr<Capture> capture) {
  ThreadRegistration registration("StderrToLog");
  try {
    read_lines(capture);
  } catch (...) {
    // The capture ends; descriptor 2 goes back to the original below.
  }
  {
    // A reader that ends while its capture is still in place (it failed) puts standard error back
    // before it closes its end: a later write to descriptor 2 must never meet a pipe without a
    // reader. When `restore_stderr` took the capture first, it has done that already.
    std::lock_guard guard(slot().mutex);
    if (slot().capture == capture) {
      slot().capture.reset();
      put_back_stderr(*capture);
    }
  }
  ::close(capture->read_fd);
  std::lock_guard guard(capture->mutex);
  capture->finished = true;
  capture->finished_cv.notify_all();
}

}  // namespace

StreamToLogger::StreamToLogger() : logger_(get_logger(__FILE__)) {}

void StreamToLogger::write(std::string_view data) {
  if (logger_.is_enabled_for(Level::DEBUG)) logger_.log(Level::DEBUG, {}, std::source_location::current(), data);
}

void redirect_stderr_to_log() {
  static const bool restored_at_exit = [] {
    // What is still in the pipe reaches the log before the process's statics go.
    std::atexit(&restore_stderr);
    return true;
  }();
  (void)restored_at_exit;
  std::lock_guard guard(slot().mutex);
  if (slot().capture) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for bursts while the reader logs
  auto capture = std::make_shared<Capture>(get_logger(__FILE__));
  capture->read_fd = fds[0];
  capture->saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (capture->saved_stderr < 0 || ::dup2(fds[1], 2) < 0) {
    if (capture->saved_stderr >= 0) ::close(capture->saved_stderr);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  set_original_stderr_fd(capture->saved_stderr);
  try {
    std::thread(reader_main, capture).detach();
  } catch (...) {
    ::dup2(capture->saved_stderr, 2);
    set_original_stderr_fd(2);
    ::close(capture->saved_stderr);
    ::close(fds[0]);
    return;
  }
  slot().capture = std::move(capture);
}

void restore_stderr() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard guard(slot().mutex);
    capture = std::exchange(slot().capture, nullptr);
    if (!capture) return;
    put_back_stderr(*capture);
  }
  std::unique_lock lock(capture->mutex);
  // A child that inherited the pipe keeps it open; the reader then ends with the child.
  capture->finished_cv.wait_for(lock, kReaderStopTimeout, [&] { return capture->finished; });
}

}  // namespace quarn::log
