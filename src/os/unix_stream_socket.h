// Per-user Unix stream sockets for local services: a listening socket at a path inside a private
// folder, the credentials of a connected peer, and the splitting of a byte stream into lines of a
// bounded length.
//
// - `listen_unix_socket(path)`: the folder that holds `path` must be a folder of the effective user
//   with no access for group or others (0700); anything else is refused with std::system_error
//   (EPERM). A stale socket of the same user at `path` is replaced; any other kind of file there is
//   left alone and refused (EEXIST). The socket is made 0600, non-blocking and close-on-exec.
// - `peer_uid(fd)`: the user id the kernel recorded for the peer when it connected (SO_PEERCRED).
// - `LineSplitter`: collects received bytes and hands out complete lines (without the "\n"); a line
//   longer than the limit marks the splitter overflowed and it hands out nothing more.
//
// Free functions: any thread. A LineSplitter is owned by one connection and one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace quarn::os {

UniqueFd listen_unix_socket(const std::filesystem::path& socket_path, int backlog = 64);

// The peer's user id, or none when the kernel cannot tell it.
std::optional<uid_t> peer_uid(int connected_fd);

// A blocking connect to the socket at `socket_path` (close-on-exec); std::system_error on failure.
// With a timeout, a listener whose queue is full is waited for at most that long (EAGAIN then), and
// the timeout stays on the socket as its send and receive timeout.
UniqueFd connect_unix_socket(const std::filesystem::path& socket_path,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  void append(std::string_view bytes);
  // The next complete line, or none (also once overflowed).
  std::optional<std::string> next_line();
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool overflowed_ = false;
};

}  // namespace quarn::os
