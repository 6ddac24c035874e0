// A folder reached from a root one name at a time, never through a symbolic link, and the
// operations on its entries that go through the open folder rather than through a path.
//
// Writing into a folder the user can change at any time by path has a hole: a folder of the path
// swapped for a link between a check and the write redirects the write anywhere on the disk.
// `VerifiedFolder::open` walks the path below the root with openat(O_DIRECTORY | O_NOFOLLOW), so
// every component is a real folder below the root at the moment it is opened; every later
// operation names a single entry of the open folder (mkdirat, renameat2, unlinkat, openat with
// O_NOFOLLOW), so nothing that happens to the path afterwards can lead it elsewhere. Names are
// taken as they are: an empty name, ".", "..", or one holding "/" or a NUL is refused (EINVAL),
// so a path is never normalised across "..".
//
// A `VerifiedFolder` owns its descriptor (O_PATH); it is movable, not copyable, and used by one
// thread at a time. Every failure throws `OSError`.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "os/file_status.h"
#include "os/unique_fd.h"

namespace quarn::os {

// Whether `name` can be one entry of a folder: not empty, not "." or "..", no "/" and no NUL.
bool is_valid_entry_name(std::string_view name);

class VerifiedFolder {
 public:
  // The folder `relative_path` ("/"-separated, empty for the root itself) below the folder
  // `root_sys_path` (which may itself be reached through links). A component that is a link or no
  // folder gives ENOTDIR (ELOOP on some kernels), a missing one ENOENT, an invalid one EINVAL.
  static VerifiedFolder open(const std::string& root_sys_path, std::string_view relative_path);

  VerifiedFolder(VerifiedFolder&&) noexcept = default;
  VerifiedFolder& operator=(VerifiedFolder&&) noexcept = default;
  VerifiedFolder(const VerifiedFolder&) = delete;
  VerifiedFolder& operator=(const VerifiedFolder&) = delete;

  int fd() const noexcept { return fd_.get(); }
  // The path it was opened by, for messages and for the path-based helpers of `entry_sys_path`.
  const std::string& sys_path() const noexcept { return sys_path_; }
  std::string entry_sys_path(std::string_view name) const;

  // The status of the open folder itself.
  FileStatus status() const;
  // The status of the entry (a link is described), or no value when nothing has that name.
  std::optional<FileStatus> entry_status(std::string_view name) const;

  // The names of the folder's entries ("." and ".." left out), in the order the file system gives.
  std::vector<std::string> entry_names() const;
  // The folder entry `name` below this one, opened like the components of `open`.
  VerifiedFolder open_folder(std::string_view name) const;

  // A new folder; an existing entry gives EEXIST.
  void make_folder(std::string_view name, mode_t mode = 0777) const;
  // A new file (O_CREAT | O_EXCL | O_NOFOLLOW), open for reading and writing.
  File create_file(std::string_view name, mode_t mode = 0666) const;
  // Opens an existing regular file entry for reading without following a link.
  File open_file_for_read(std::string_view name) const;
  // Removes a file or link entry (EISDIR for a folder).
  void remove_file(std::string_view name) const;
  // Removes an empty folder entry (ENOTEMPTY otherwise).
  void remove_folder(std::string_view name) const;
  // Sets the permission bits of the entry itself (a link is refused with ELOOP).
  void set_permissions(std::string_view name, mode_t mode) const;

  // Moves the entry `source_name` of `source` to `name` here, never replacing anything: an
  // existing entry gives EEXIST (renameat2 with RENAME_NOREPLACE). Where the file system does not
  // offer the flag, a file is moved by a hard link and an unlink (the link fails with EEXIST
  // just as atomically); a folder is moved after a check, by a rename that can replace only an
  // empty folder, so no content is ever lost.
  void move_here_no_replace(const VerifiedFolder& source, std::string_view source_name, std::string_view name) const;
  // Moves the entry `source_name` of `source` to `name` here, replacing a file there (renameat).
  void move_here_replacing(const VerifiedFolder& source, std::string_view source_name, std::string_view name) const;
  // Swaps the entries `source_name` of `source` and `name` here atomically (RENAME_EXCHANGE);
  // false when the file system cannot swap (nothing changed then).
  bool exchange_with(const VerifiedFolder& source, std::string_view source_name, std::string_view name) const;

 private:
  VerifiedFolder(UniqueFd fd, std::string sys_path) : fd_(std::move(fd)), sys_path_(std::move(sys_path)) {}
  void check_name(std::string_view name) const;

  UniqueFd fd_;
  std::string sys_path_;
};

}  // namespace quarn::os
