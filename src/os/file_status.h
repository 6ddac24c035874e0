// The status of one item of the local disk, read with `statx` without following links.
//
// `FileStatus` is what the program knows of an item after one system call: its inode, its kind
// (a symbolic link, FIFO, socket or device is reported as such, never as what it points to), its
// link count, size, permission bits, and its times. The creation time is the birth time of
// `statx` (STATX_BTIME); a file system that keeps none gives no value, and nothing else (least of
// all `st_ctime`, which changes on every rename and chmod) stands in for it. Values only; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::os {

enum class FileKind { REGULAR, DIRECTORY, SYMBOLIC_LINK, FIFO, SOCKET, CHARACTER_DEVICE, BLOCK_DEVICE, UNKNOWN };

// A point in time as the file system keeps it: seconds and nanoseconds since 1970-01-01 UTC.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // The time in 100-nanosecond units since 1970-01-01 UTC.
  std::int64_t ticks_100ns() const noexcept { return seconds * 10'000'000 + nanoseconds / 100; }
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct FileStatus {
  std::uint64_t inode = 0;
  std::uint64_t device = 0;  // the file system's device (major << 32 | minor)
  FileKind kind = FileKind::UNKNOWN;
  mode_t permissions = 0;  // the permission bits (07777)
  std::uint32_t link_count = 0;
  std::uint64_t size = 0;
  std::optional<FileTime> birth_time;  // no value where the file system keeps none
  FileTime modification_time;

  bool is_directory() const noexcept { return kind == FileKind::DIRECTORY; }
  bool is_regular_file() const noexcept { return kind == FileKind::REGULAR; }
  bool is_symbolic_link() const noexcept { return kind == FileKind::SYMBOLIC_LINK; }
  // FIFOs, sockets and devices: items that have no content to sync.
  bool is_special_file() const noexcept;
  // No write permission for anyone.
  bool is_read_only() const noexcept { return (permissions & 0222) == 0; }
};

// The status of the item at `sys_path` itself (a link is described, not followed). Throws
// `OSError` when the item cannot be examined.
FileStatus get_file_status(const std::string& sys_path);

// The status of an open descriptor. Throws `OSError` (EBADF for a closed descriptor).
FileStatus get_file_status(int fd);

// Like `get_file_status`, but no value when nothing is at the path (ENOENT, or ENOTDIR for a path
// through a file). Other failures throw `OSError`.
std::optional<FileStatus> find_file_status(const std::string& sys_path);

// The status of the entry `name` of the folder open at `folder_fd` (a link is described, not
// followed), or the error number: the path is resolved from the open folder, never from the root.
// Fills `status` only on success.
int read_file_status_at(int folder_fd, const char* name, FileStatus& status);

}  // namespace quarn::os
