// The kernel's change notifications for folders (inotify), and an event counter (eventfd) that
// wakes a thread waiting in poll.
//
// `Inotify` owns one inotify instance, non-blocking and closed on exec. Its operations are virtual
// so that a test can stand in for the kernel (a full watch table, an overflowing queue). An
// instance is used by one thread at a time; `EventFd::signal` may be called from any thread.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::os {

// One notification: the watch it came from, what happened, the rename cookie and the name of the
// item inside the watched folder (empty when the event is about the folder itself).
struct InotifyEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};

class Inotify {
 public:
  // Throws `OSError` when the kernel gives no instance (EMFILE: too many instances).
  Inotify();
  virtual ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // The descriptor to poll for readability.
  int fd() const noexcept { return fd_; }

  // The watch descriptor of the folder (the same one again for a folder watched already). Throws
  // `OSError`: ENOSPC when the user's watch limit is reached, ENOENT, ENOTDIR, EACCES, ...
  virtual int add_watch(const std::string& sys_path, std::uint32_t mask);
  // Ends a watch; a watch the kernel has dropped already is ignored.
  virtual void remove_watch(int wd) noexcept;
  // The events queued now, a few thousand at most (none when nothing is queued). Throws
  // `OSError` on a read failure.
  virtual std::vector<InotifyEvent> read_events();

 private:
  int fd_ = -1;
};

// The user's limit on watched folders (/proc/sys/fs/inotify/max_user_watches); none when it
// cannot be read.
std::optional<std::int64_t> inotify_max_user_watches();

class EventFd {
 public:
  // Throws `OSError`.
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const noexcept { return fd_; }
  // Makes the descriptor readable; any thread.
  void signal() noexcept;
  // Makes it unreadable again.
  void clear() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quarn::os
