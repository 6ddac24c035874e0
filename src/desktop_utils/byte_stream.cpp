/*
 * Implements one stream over a POSIX descriptor and one over bytes in memory. FileStream leaves
 * its position to the kernel and reports failed calls as exceptions carrying errno, while
 * MemoryReadStream tracks its own position and keeps it within the data.
 */
#include "desktop_utils/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn {

FileStream::FileStream(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt a slow open, such as that of a FIFO, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  fd_.reset(fd);
}

FileStream::FileStream(os::UniqueFd fd) : fd_(std::move(fd)) {}

std::optional<std::size_t> FileStream::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    // A short count is passed on as it is; callers that need a full buffer must loop.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw BlockingIOError("read could not complete without blocking");
    throw std::system_error(errno, std::generic_category(), "read failed");
  }
}

void FileStream::write(std::span<const char> data) {
  // The kernel may take only part of the data: if 4 of 10 bytes go out, the next pass sends the
  // other 6. After a throw, earlier parts stay written, so repeating the whole span would
  // duplicate them.
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw BlockingIOError("write could not complete without blocking");
      throw std::system_error(errno, std::generic_category(), "write failed");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> FileStream::tell() {
  off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (position < 0) return std::nullopt;  // pipes, sockets and terminals cannot seek
  return static_cast<std::uint64_t>(position);
}

void FileStream::seek(std::uint64_t position) {
  if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0) {
    throw std::system_error(errno, std::generic_category(), "seek failed");
  }
}

void FileStream::sync() {
  if (::fsync(fd_.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
}

std::optional<std::size_t> MemoryReadStream::read(std::span<char> buffer) {
  // position_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0.
  const std::size_t n = std::min(buffer.size(), data_.size() - position_);
  std::copy_n(data_.data() + position_, n, buffer.data());
  position_ += n;
  return n;
}

void MemoryReadStream::seek(std::uint64_t position) {
  // Clamping keeps that bound: on 5 bytes, seek(9) lands at 5.
  position_ = static_cast<std::size_t>(std::min<std::uint64_t>(position, data_.size()));
}

}  // namespace quarn
