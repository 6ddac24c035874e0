/*
 * Sets up both ends of a Unix stream socket and splits received bytes into lines. On the listening
 * side the folder and the address are checked before anything at the path is removed, and only
 * then is the new socket bound, restricted and listened on. Failures of the listen and connect
 * calls leave as std::system_error, while `peer_uid` and `LineSplitter` report theirs through
 * empty results. The splitter keeps its state between calls: bytes are appended, then lines are
 * taken until none is left.
 */
#include "os/unix_stream_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/socket_timeout.h"

namespace quarn::os {

namespace {

[[noreturn]] void raise_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The path must fit with its closing NUL: where sun_path has 108 bytes, 107 are the most a path
// may have. An empty path is refused with the same ENAMETOOLONG.
sockaddr_un address_of(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    raise_errno(ENAMETOOLONG, "socket path too long: " + text);
  }
  // The extra byte copies the NUL as well.
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// lstat does not follow a link, so a link to a private folder is refused too. Mode 0750 fails,
// since 0750 & 077 is 050; 0700 gives 0 and passes.
void check_private_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) raise_errno(errno, "socket folder " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    raise_errno(EPERM, "socket folder is not private to this user: " + folder.string());
  }
}

// A missing file is the normal case on a first start and is no error. ENOENT from unlink is
// accepted for the same reason: the path is free, which is all bind needs.
void remove_stale_socket(const std::filesystem::path& socket_path) {
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    raise_errno(errno, "socket path " + socket_path.string());
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    raise_errno(EEXIST, "something other than this user's socket is at " + socket_path.string());
  }
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) raise_errno(errno, "unlink " + socket_path.string());
}

}  // namespace

UniqueFd listen_unix_socket(const std::filesystem::path& socket_path, int backlog) {
  // A bare file name has an empty parent path, for which lstat fails, so the path must name its
  // folder.
  check_private_folder(socket_path.parent_path());
  // Built before the old socket is removed, so a path that is too long fails without deleting
  // anything.
  const sockaddr_un address = address_of(socket_path);
  remove_stale_socket(socket_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) raise_errno(errno, "socket");
  // The folder admits nobody else, so the moment between bind and chmod exposes nothing.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    raise_errno(errno, "bind " + socket_path.string());
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    // Kept before unlink, which may overwrite errno. The socket file exists since bind and would
    // otherwise stay behind after the failure.
    const int error = errno;
    ::unlink(socket_path.c_str());
    raise_errno(error, "chmod " + socket_path.string());
  }
  if (::listen(fd.get(), backlog) != 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    raise_errno(error, "listen " + socket_path.string());
  }
  return fd;
}

std::optional<uid_t> peer_uid(int connected_fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials)) {
    return std::nullopt;
  }
  return credentials.uid;
}

UniqueFd connect_unix_socket(const std::filesystem::path& socket_path,
                             std::optional<std::chrono::milliseconds> timeout) {
  const sockaddr_un address = address_of(socket_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) raise_errno(errno, "socket");
  // Set before connect, because the send timeout also bounds the wait inside connect.
  if (timeout && !set_socket_timeout(fd.get(), *timeout)) raise_errno(errno, "socket timeout");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    raise_errno(errno, "connect " + socket_path.string());
  }
  return fd;
}

// No limit is checked here; `next_line` does that, so it should be called after each append to
// keep the buffer small. After an overflow new bytes are dropped.
void LineSplitter::append(std::string_view bytes) {
  if (!overflowed_) buffer_.append(bytes);
}

// Call it until it gives nothing, as one append can complete several lines. An empty result means
// either that more bytes are needed or that the limit was passed; `overflowed` tells the two
// apart.
std::optional<std::string> LineSplitter::next_line() {
  if (overflowed_) return std::nullopt;
  // Bytes before `scanned_` are known to hold no newline, so a line arriving in small pieces is
  // not searched from its start each time.
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // With a limit of 4, "abcd" may still become a valid line and waits; "abcde" cannot, whatever
    // follows, and overflows.
    if (buffer_.size() > max_line_bytes_) {
      overflowed_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    return std::nullopt;
  }
  // The newline itself does not count: with a limit of 4, "abcd\n" has `end` 4 and passes.
  if (end > max_line_bytes_) {
    overflowed_ = true;
    buffer_.clear();
    scanned_ = 0;
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  // What remains after the erase has not been searched yet.
  scanned_ = 0;
  return line;
}

}  // namespace quarn::os
