// The floor of the benches of local walks: a plain single-threaded walk, breadth first, that reads
// each folder with getdents64 and makes one statx per entry relative to the folder's descriptor,
// keeping nothing but the folders still to read (as paths below the root: one descriptor is open
// at a time besides the root's, whatever the tree's width).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

namespace quarn::bench {

struct PlainWalkResult {
  std::int64_t items = 0;      // entries below the root, folders included
  std::uint64_t checksum = 0;  // of the entries' inodes, sizes and modification times
  bool failed = false;
};

inline PlainWalkResult plain_statx_walk(const std::filesystem::path& root) {
  constexpr unsigned kStatxFields = STATX_BASIC_STATS | STATX_BTIME;
  PlainWalkResult result;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return {.failed = true};
  std::deque<std::string> fringe{"."};
  alignas(8) static thread_local char buffer[32 * 1024];
  while (!fringe.empty() && !result.failed) {
    const std::string folder = std::move(fringe.front());
    fringe.pop_front();
    const int fd = ::openat(root_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result.failed = true;
      break;
    }
    for (;;) {
      const ssize_t read = ::getdents64(fd, buffer, sizeof buffer);
      if (read < 0) result.failed = true;
      if (read <= 0) break;
      for (ssize_t at = 0; at < read;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct statx stx {};
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxFields, &stx) != 0) {
          result.failed = true;
          continue;
        }
        result.checksum += stx.stx_ino ^ stx.stx_size ^ static_cast<std::uint64_t>(stx.stx_mtime.tv_nsec);
        ++result.items;
        if (S_ISDIR(stx.stx_mode)) fringe.push_back(folder == "." ? std::string(name) : folder + "/" + name);
      }
    }
    ::close(fd);
  }
  ::close(root_fd);
  return result;
}

}  // namespace quarn::bench
