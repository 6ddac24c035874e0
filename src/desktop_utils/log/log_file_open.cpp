#include "desktop_utils/log/log_file_open.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::log {

namespace {

// Each attempt either opens the file or moves one thing out of its way; a path that someone keeps
// filling again is given up on after this many.
constexpr int kOpenAttempts = 4;
constexpr int kMaxAsideIndex = 1000;

[[noreturn]] void fail(int error, std::string_view what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, path));
}

// A device node is the system's, never something left in the way: it is refused, not moved.
bool is_device(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); }

// Renames what stands at `path` to the first free moved-aside name.
void move_aside(const std::string& path) {
  for (int index = 1; index <= kMaxAsideIndex; ++index) {
    const std::string target = moved_aside_log_path(path, index);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    fail(errno, "Cannot move aside what is not a log file at", path);
  }
  fail(EEXIST, "Cannot move aside what is not a log file at", path);
}

}  // namespace

std::string moved_aside_log_path(const std::string& path, int index) {
  const std::filesystem::path file(path);
  const std::string mark = index > 1 ? fmt::format(" (moved aside {})", index) : std::string(" (moved aside)");
  return (file.parent_path() / (file.stem().string() + mark + file.extension().string())).string();
}

int open_log_file_for_append(const std::string& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_NOFOLLOW: a symbolic link at the path fails with ELOOP. O_NONBLOCK: a FIFO without a
    // reader fails with ENXIO instead of waiting for one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, "Cannot open log file", path);
      }
      if (S_ISREG(st.st_mode)) {
        ::fcntl(fd, F_SETFL, O_APPEND);  // clears O_NONBLOCK: writes to the file behave as usual
        return fd;
      }
      ::close(fd);  // a FIFO with a reader, a device: opened, but not a log file
      if (is_device(st)) fail(ENODEV, "Not a regular file, the log cannot be", path);
    } else {
      const int error = errno;
      struct stat st {};
      // Only what exists and is not a regular file is moved aside; any other failure is the error
      // of the open itself.
      if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) fail(error, "Cannot open log file", path);
      if (is_device(st)) fail(ENODEV, "Not a regular file, the log cannot be", path);
    }
    move_aside(path);
  }
  fail(EAGAIN, "Cannot open log file (its path keeps being replaced)", path);
}

}  // namespace quarn::log
