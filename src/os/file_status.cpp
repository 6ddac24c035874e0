/*
 * Turns one `statx` call into a `FileStatus`. `read_status` makes the call and gives back an error
 * number, `status_of` converts the result, and the public functions differ in how they name the
 * item and in what they do with an error: throw it, return it, or take a missing item as no value.
 */
#include "os/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "os/os_error.h"

namespace quarn::os {

namespace {

// The birth time is not among the basic fields and must be asked for by its own bit.
constexpr unsigned kWantedFields = STATX_BASIC_STATS | STATX_BTIME;

FileKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::REGULAR;
    case S_IFDIR: return FileKind::DIRECTORY;
    case S_IFLNK: return FileKind::SYMBOLIC_LINK;
    case S_IFIFO: return FileKind::FIFO;
    case S_IFSOCK: return FileKind::SOCKET;
    case S_IFCHR: return FileKind::CHARACTER_DEVICE;
    case S_IFBLK: return FileKind::BLOCK_DEVICE;
    default: return FileKind::UNKNOWN;
  }
}

FileTime time_of(const struct statx_timestamp& stamp) {
  return FileTime{static_cast<std::int64_t>(stamp.tv_sec), stamp.tv_nsec};
}

FileStatus status_of(const struct statx& stx) {
  FileStatus status;
  status.inode = stx.stx_ino;
  // Device 8:1 becomes 0x800000001; this packing differs from that of `st_dev`, so the two must
  // not be compared.
  status.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  status.kind = kind_of(stx.stx_mode);
  status.permissions = stx.stx_mode & 07777;
  status.link_count = stx.stx_nlink;
  status.size = stx.stx_size;
  // The kernel sets this bit only when it filled the field; without the test, a missing birth time
  // would read as 1970.
  if (stx.stx_mask & STATX_BTIME) status.birth_time = time_of(stx.stx_btime);
  status.modification_time = time_of(stx.stx_mtime);
  return status;
}

// 0 on success, else the error number.
int read_status(int dirfd, const char* path, int flags, struct statx& stx) {
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, kWantedFields, &stx) == 0) return 0;
  return errno;
}

}  // namespace

bool FileStatus::is_special_file() const noexcept {
  return kind == FileKind::FIFO || kind == FileKind::SOCKET || kind == FileKind::CHARACTER_DEVICE ||
         kind == FileKind::BLOCK_DEVICE;
}

FileStatus get_file_status(const std::string& sys_path) {
  struct statx stx {};
  if (int error = read_status(AT_FDCWD, sys_path.c_str(), AT_SYMLINK_NOFOLLOW, stx)) {
    raise_os_error(error, "Cannot examine item", sys_path);
  }
  return status_of(stx);
}

FileStatus get_file_status(int fd) {
  struct statx stx {};
  // AT_EMPTY_PATH makes `statx` describe the descriptor itself rather than an entry below it.
  if (int error = read_status(fd, "", AT_EMPTY_PATH, stx)) raise_os_error(error, "Cannot examine open file");
  return status_of(stx);
}

int read_file_status_at(int folder_fd, const char* name, FileStatus& status) {
  struct statx stx {};
  if (int error = read_status(folder_fd, name, AT_SYMLINK_NOFOLLOW, stx)) return error;
  status = status_of(stx);
  return 0;
}

std::optional<FileStatus> find_file_status(const std::string& sys_path) {
  struct statx stx {};
  int error = read_status(AT_FDCWD, sys_path.c_str(), AT_SYMLINK_NOFOLLOW, stx);
  // A link whose target is gone still has a status here, since the link itself is examined.
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;
  if (error != 0) raise_os_error(error, "Cannot examine item", sys_path);
  return status_of(stx);
}

}  // namespace quarn::os
