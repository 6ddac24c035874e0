/*
 * Opens, reads, writes and locks files through raw descriptors. The two open functions wrap a
 * fresh descriptor in a `File`, whose moves, `close` and `release` leave -1 behind in the object
 * that gave it up, so one descriptor is closed at most once. `lock_first_byte` works on a bare
 * descriptor and takes no ownership of it.
 */
#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/file_io.h"
#include "os/os_error.h"

namespace quarn::os {

// An error from this close is lost, so a caller who must know that it succeeded calls `close`
// first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::size_t File::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) raise_last_os_error("Cannot read file", name_);
  }
}

std::string File::read_all() {
  std::string contents;
  char buffer[65536];
  while (std::size_t n = read(buffer, sizeof buffer)) contents.append(buffer, n);
  return contents;
}

void File::write_all(const void* data, std::size_t size) {
  os::write_all(fd_, std::string_view(static_cast<const char*>(data), size), name_);
}

std::int64_t File::seek(std::int64_t offset, int whence) {
  off_t position = ::lseek(fd_, offset, whence);
  if (position < 0) raise_last_os_error("Cannot seek in file", name_);
  return position;
}

void File::sync() {
  if (::fsync(fd_) != 0) raise_last_os_error("Cannot flush file", name_);
}

void File::close() {
  if (fd_ < 0) return;
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone even when close reports an error; never close it twice.
  if (::close(fd) != 0 && errno != EINTR) raise_last_os_error("Cannot close file", name_);
}

int File::release() noexcept { return std::exchange(fd_, -1); }

File open_file(const std::string& sys_path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(sys_path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) raise_last_os_error("Cannot open file", sys_path);
  return File(fd, sys_path);
}

File open_for_read_without_blocking(const std::string& sys_path) {
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer;
    // O_NOFOLLOW makes a link at the last name fail with ELOOP.
    fd = ::open(sys_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) raise_os_error(EINVAL, "Not a regular file (a symbolic link)", sys_path);
    raise_last_os_error("Cannot open file", sys_path);
  }
  // Owned from here on, so each throw below closes the descriptor.
  File file(fd, sys_path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_last_os_error("Cannot examine file", sys_path);
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, "Not a regular file (a folder)", sys_path);
  if (!S_ISREG(st.st_mode)) raise_os_error(EINVAL, "Not a regular file", sys_path);
  // Non-blocking mode was needed only for the open; the other status flags are put back as read.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) raise_last_os_error("Cannot set up file", sys_path);
  return file;
}

bool lock_first_byte(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  // Either code means that a conflicting lock is held elsewhere.
  if (errno == EAGAIN || errno == EACCES) return false;
  raise_last_os_error("Cannot lock file");
}

}  // namespace quarn::os
