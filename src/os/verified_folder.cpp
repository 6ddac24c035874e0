/*
 * Walks from a root folder down to a target one component at a time and then works on single
 * entries relative to the open descriptor. Each entry name is checked before it reaches a system
 * call, and the calls take the descriptor with that name, never the stored path. The stored path
 * serves messages and `entry_sys_path`, so it may no longer match the folder after a rename.
 * System errors are turned into exceptions, except where a missing entry or an unsupported
 * exchange is an ordinary answer.
 */
#include "os/verified_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/file_tree.h"
#include "os/os_error.h"

namespace quarn::os {

namespace {

// O_PATH gives a descriptor that can anchor the *at calls without read permission on the folder,
// but it cannot be used to list entries.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// errno is read by the caller before the message's path is built (which may allocate).
[[noreturn]] void raise_errno(int error, std::string_view what, const std::string& sys_path) {
  raise_os_error(error, what, sys_path);
}

}  // namespace

bool is_valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Each component is opened relative to the one before it. "a/b/" opens a, then b, and ends as
// nothing is left; "a//b" yields an empty second name and fails with EINVAL.
VerifiedFolder VerifiedFolder::open(const std::string& root_sys_path, std::string_view relative_path) {
  // Without O_NOFOLLOW: the root is the caller's choice and may be a link, unlike the components
  // below it.
  UniqueFd fd(::open(root_sys_path.c_str(), kFolderFlags));
  if (!fd) { const int error_number = errno; raise_errno(error_number, "Cannot open folder", root_sys_path); }
  std::string sys_path = root_sys_path;
  std::string_view rest = relative_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // A copy, because openat needs a NUL-terminated name and a piece of a string_view has none.
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!is_valid_entry_name(name)) raise_os_error(EINVAL, "Invalid path component", join_path(sys_path, name));
    // Extended before the open, so that an error names the component that failed.
    sys_path = join_path(sys_path, name);
    UniqueFd next(::openat(fd.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next) { const int error_number = errno; raise_errno(error_number, "Cannot open folder", sys_path); }
    // The parent descriptor is needed only until its child is open.
    fd = std::move(next);
  }
  return VerifiedFolder(std::move(fd), std::move(sys_path));
}

std::string VerifiedFolder::entry_sys_path(std::string_view name) const { return join_path(sys_path_, name); }

// Must run before a name is passed on as a C string: a NUL inside it would cut it short and the
// call would act on another entry.
void VerifiedFolder::check_name(std::string_view name) const {
  if (!is_valid_entry_name(name)) raise_os_error(EINVAL, "Invalid name", entry_sys_path(name));
}

FileStatus VerifiedFolder::status() const { return get_file_status(fd_.get()); }

std::optional<FileStatus> VerifiedFolder::entry_status(std::string_view name) const {
  check_name(name);
  const std::string n(name);
  FileStatus status;
  // The error comes back as the return value here, not through errno.
  const int error = read_file_status_at(fd_.get(), n.c_str(), status);
  if (error == ENOENT) return std::nullopt;
  if (error != 0) raise_os_error(error, "Cannot examine item", entry_sys_path(name));
  return status;
}

std::vector<std::string> VerifiedFolder::entry_names() const {
  // The O_PATH descriptor cannot be read, so "." is opened again through it. This reaches the same
  // folder even if its path has changed, and gives each listing its own read position.
  const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) { const int error_number = errno; raise_errno(error_number, "Cannot list folder", sys_path_); }
  DIR* dir = ::fdopendir(fd);
  // Only a successful fdopendir takes the descriptor over, to be closed by closedir; after a
  // failure it must be closed here.
  if (dir == nullptr) {
    const int error_number = errno;
    ::close(fd);
    raise_errno(error_number, "Cannot list folder", sys_path_);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, also after a name was stored, since the allocation may
  // have changed it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Read before closedir, which may set errno itself.
  const int error_number = errno;
  ::closedir(dir);
  if (error_number != 0) raise_errno(error_number, "Cannot list folder", sys_path_);
  return names;
}

VerifiedFolder VerifiedFolder::open_folder(std::string_view name) const {
  check_name(name);
  UniqueFd next(::openat(fd_.get(), std::string(name).c_str(), kFolderFlags | O_NOFOLLOW));
  if (!next) { const int error_number = errno; raise_errno(error_number, "Cannot open folder", entry_sys_path(name)); }
  return VerifiedFolder(std::move(next), entry_sys_path(name));
}

// The umask takes bits off `mode`: 0777 under a umask of 022 makes a folder with 0755.
void VerifiedFolder::make_folder(std::string_view name, mode_t mode) const {
  check_name(name);
  if (::mkdirat(fd_.get(), std::string(name).c_str(), mode) != 0) {
    { const int error_number = errno; raise_errno(error_number, "Cannot create folder", entry_sys_path(name)); }
  }
}

File VerifiedFolder::create_file(std::string_view name, mode_t mode) const {
  check_name(name);
  const int fd =
      ::openat(fd_.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) { const int error_number = errno; raise_errno(error_number, "Cannot create file", entry_sys_path(name)); }
  return File(fd, entry_sys_path(name));
}

File VerifiedFolder::open_file_for_read(std::string_view name) const {
  check_name(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the type check
  // below then refuses it.
  const int fd = ::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) { const int error_number = errno; raise_errno(error_number, "Cannot open file", entry_sys_path(name)); }
  File file(fd, entry_sys_path(name));
  if (!get_file_status(fd).is_regular_file()) raise_os_error(EINVAL, "Not a regular file", file.name());
  return file;
}

void VerifiedFolder::remove_file(std::string_view name) const {
  check_name(name);
  // Without AT_REMOVEDIR, unlinkat refuses folders and removes a link rather than its target.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) {
    const int error = errno == EPERM ? EISDIR : errno;  // some file systems say EPERM for a folder
    raise_os_error(error, "Cannot remove", entry_sys_path(name));
  }
}

void VerifiedFolder::remove_folder(std::string_view name) const {
  check_name(name);
  if (::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
    { const int error_number = errno; raise_errno(error_number, "Cannot remove folder", entry_sys_path(name)); }
  }
}

void VerifiedFolder::set_permissions(std::string_view name, mode_t mode) const {
  // `entry_status` checks the name as well, so no separate `check_name` is needed.
  const std::optional<FileStatus> status = entry_status(name);
  if (!status) raise_os_error(ENOENT, "Cannot change permissions", entry_sys_path(name));
  if (status->is_symbolic_link()) raise_os_error(ELOOP, "Cannot change permissions of a link", entry_sys_path(name));
  if (::fchmodat(fd_.get(), std::string(name).c_str(), mode, 0) != 0) {
    { const int error_number = errno; raise_errno(error_number, "Cannot change permissions", entry_sys_path(name)); }
  }
}

// Tries the atomic rename first and falls back only when the flag is not supported. The fallback
// differs by type, because folders cannot be hard linked.
void VerifiedFolder::move_here_no_replace(const VerifiedFolder& source, std::string_view source_name,
                                          std::string_view name) const {
  source.check_name(source_name);
  check_name(name);
  const std::string from(source_name);
  const std::string to(name);
  if (::renameat2(source.fd(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) {
    // EEXIST is about the target, so that path is named; for other errors the source is.
    raise_os_error(error, "Cannot rename", error == EEXIST ? entry_sys_path(name) : source.entry_sys_path(source_name));
  }
  // No RENAME_NOREPLACE here (EINVAL is also a folder moved into itself: the rename below says so
  // again).
  const std::optional<FileStatus> moved = source.entry_status(source_name);
  if (!moved) raise_os_error(ENOENT, "Cannot rename", source.entry_sys_path(source_name));
  if (!moved->is_directory()) {
    if (::linkat(source.fd(), from.c_str(), fd_.get(), to.c_str(), 0) != 0) {
      { const int error_number = errno; raise_errno(error_number, "Cannot rename", entry_sys_path(name)); }
    }
    // Between linkat and this call the file has both names. If the old one cannot be removed, the
    // new one is taken away again, so a failed move leaves the file where it was.
    if (::unlinkat(source.fd(), from.c_str(), 0) != 0) {
      const int unlink_error = errno;
      ::unlinkat(fd_.get(), to.c_str(), 0);
      raise_os_error(unlink_error, "Cannot rename", source.entry_sys_path(source_name));
    }
    return;
  }
  if (entry_status(name)) raise_os_error(EEXIST, "Cannot rename", entry_sys_path(name));
  if (::renameat(source.fd(), from.c_str(), fd_.get(), to.c_str()) != 0) {
    { const int error_number = errno; raise_errno(error_number, "Cannot rename", source.entry_sys_path(source_name)); }
  }
}

// A single renameat, so another process sees either the old or the new entry under `name`, never a
// gap. Both names must lie on the same file system, otherwise it fails with EXDEV.
void VerifiedFolder::move_here_replacing(const VerifiedFolder& source, std::string_view source_name,
                                         std::string_view name) const {
  source.check_name(source_name);
  check_name(name);
  if (::renameat(source.fd(), std::string(source_name).c_str(), fd_.get(), std::string(name).c_str()) != 0) {
    const int error_number = errno;
    raise_errno(error_number, "Cannot rename", entry_sys_path(name));
  }
}

// Both entries must exist; a missing one raises ENOENT instead of giving false.
bool VerifiedFolder::exchange_with(const VerifiedFolder& source, std::string_view source_name,
                                   std::string_view name) const {
  source.check_name(source_name);
  check_name(name);
  if (::renameat2(source.fd(), std::string(source_name).c_str(), fd_.get(), std::string(name).c_str(),
                  RENAME_EXCHANGE) == 0) {
    return true;
  }
  // Tested directly after the failed call, before anything else can change errno.
  if (errno == EINVAL || errno == ENOSYS) return false;
  { const int error_number = errno; raise_errno(error_number, "Cannot exchange", entry_sys_path(name)); }
}

}  // namespace quarn::os
