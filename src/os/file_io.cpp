/*
 * Writes a buffer in a loop that moves past the bytes each `write` accepted: 10 bytes taken as 4
 * and then 6 need two calls.
 */
#include "os/file_io.h"

#include <unistd.h>

#include <cerrno>

#include "os/os_error.h"

namespace quarn::os {

void write_all(int fd, std::string_view data, const std::string& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_last_os_error("Cannot write", path);
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quarn::os
