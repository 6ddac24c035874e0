/*
 * Turns a non-blocking inotify descriptor into batches of `InotifyEvent` values and uses an
 * eventfd as a wake-up flag. A caller polls `fd()` and then calls `read_events`, which reads until
 * the kernel queue is empty or the batch is large; the `wd` of an event is the number `add_watch`
 * returned. Both classes own their descriptor from constructor to destructor, and a failure to get
 * one becomes an `OSError`.
 */
#include "os/inotify.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "os/os_error.h"

namespace quarn::os {

namespace {
// Enough to drain a busy queue in a few calls, few enough that a caller soon gets control back.
constexpr std::size_t kMostEventsPerRead = 4096;
}  // namespace

Inotify::Inotify() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) raise_last_os_error("Cannot watch folders");
}

Inotify::~Inotify() {
  if (fd_ >= 0) ::close(fd_);
}

int Inotify::add_watch(const std::string& sys_path, std::uint32_t mask) {
  int wd = ::inotify_add_watch(fd_, sys_path.c_str(), mask);
  if (wd < 0) raise_last_os_error("Cannot watch folder", sys_path);
  return wd;
}

void Inotify::remove_watch(int wd) noexcept { ::inotify_rm_watch(fd_, wd); }

std::vector<InotifyEvent> Inotify::read_events() {
  std::vector<InotifyEvent> events;
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return events;
      raise_last_os_error("Cannot read folder changes");
    }
    if (length == 0) return events;
    // Records vary in length: a 16-byte header, then `len` bytes of name padded with NULs. For
    // "a.txt" with `len` 16, `strnlen` keeps 5 bytes while `at` moves on by 32; stepping by the
    // name's own length would land inside the padding.
    for (char* at = buffer; at < buffer + length;) {
      struct inotify_event header;
      std::memcpy(&header, at, sizeof header);
      InotifyEvent event{.wd = header.wd, .mask = header.mask, .cookie = header.cookie};
      if (header.len > 0) event.name.assign(at + sizeof header, ::strnlen(at + sizeof header, header.len));
      events.push_back(std::move(event));
      at += sizeof header + header.len;
    }
    // Tested only after the whole buffer is parsed, since records already read are gone from the
    // kernel queue. A batch can therefore exceed the limit.
    if (events.size() >= kMostEventsPerRead) return events;  // the rest on the next call
  }
}

std::optional<std::int64_t> inotify_max_user_watches() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::int64_t limit = 0;
  if (in >> limit) return limit;
  return std::nullopt;
}

EventFd::EventFd() {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) raise_last_os_error("Cannot create an event counter");
}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::signal() noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd_, &one, sizeof one);
}

// One read sets the counter back to zero however many signals came before, so several signals
// merge into one wake-up. With none pending, the non-blocking read returns at once.
void EventFd::clear() noexcept {
  std::uint64_t value;
  [[maybe_unused]] ssize_t ignored = ::read(fd_, &value, sizeof value);
}

}  // namespace quarn::os
