// The per-item operations the sync engine needs beyond the rooted file system: the file
// information record with the item's native id and attributes, a move that never overwrites
// another item, copies by item kind, time stamps, exclusive locks, long paths and opening a file
// for reading without holding anyone up. `extended_api` of `LocalOSFS`.
//
// Paths are relative to the rooted file system's root; parameters named `sys_path` are absolute.
// Every failure is an error of the file-system error family, except `lock_file`, which raises the
// system's own `OSError` for anything but a lock held elsewhere.
//
// What Linux reports: a link is described itself, never followed; creation time is the `statx`
// birth time; attributes are HIDDEN for a name that begins with ".", ALIAS_OR_SYMBOLIC_LINK for a
// symbolic link, HARD_LINK for a file (not a folder: every Linux folder has several links) with
// more than one name, and SYSTEM for FIFOs, sockets and devices, which have no content to sync;
// Linux has no temporary attribute and no packages.
//
// An `OSFSExt` keeps the rooted file system (shared with its `LocalOSFS`) and nothing else that
// changes; any thread may use it, also several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/file_status.h"
#include "platform/os_fs/os_fs.h"
#include "platform/os_fs_ext/file_info.h"
#include "util/native_id.h"

namespace quarn {

// The record of an item from its status; the last component of `name_or_path` is the item's name.
// `file_ids_hold_creation_time`: `local_native_ids_hold_creation_time()`, read by the caller.
FileInfo file_info_from_status(const os::FileStatus& status, std::string_view name_or_path, bool include_attributes);
FileInfo file_info_from_status(const os::FileStatus& status, std::string_view name_or_path, bool include_attributes,
                               bool file_ids_hold_creation_time);

// One child of a folder and its file information record.
struct FolderEntryFileInfo {
  std::string name;
  FileInfo info;
};

class OSFSExt {
 public:
  // For tests: called by `move` between its checks and the rename.
  struct Hooks {
    std::function<void()> before_rename;
  };

  explicit OSFSExt(std::shared_ptr<const OSFS> osfs, Hooks hooks = {});

  const OSFS& osfs() const noexcept { return *osfs_; }

  // A failure is logged at INFO ("Could not retrieve file info after 0 retries on path=...") and
  // raised.
  FileInfo get_file_info_from_path(std::string_view path, bool include_attributes = true) const;
  // The children of the folder at `path` with their records, as `get_file_info_from_path` gives them
  // for each child's path, in the order the file system lists them; each record is read relative to
  // the open folder. A child removed while the folder is read is left out.
  std::vector<FolderEntryFileInfo> get_folder_file_infos(std::string_view path, bool include_attributes = true) const;

  // Renames an item, never onto another item: a missing parent of the destination or a missing
  // source gives `FSResourceNotFoundError`; an existing destination that is another item gives
  // `FSDestinationExistsError`, also when it appears between the check and the rename. An existing
  // destination with the source's native id (the same item under another spelling, or another hard
  // link) is renamed to through a temporary name, and the outcome checked: the source name is gone.
  void move(std::string_view source_path, std::string_view destination_path) const;
  // A native id of kind FILE is copied as a file, anything else as a folder tree.
  void copy(const LocalNativeID& native_id, std::string_view source_path, std::string_view destination_path) const;

  // Sets the modification time (whole seconds since the epoch, UTC) of the item itself, not
  // following a link; Linux offers no way to set a creation time, so that part is left as it is.
  void set_timestamps(const std::string& sys_path, std::int64_t content_created_at,
                      std::int64_t content_updated_at) const;
  // (creation, modification) in whole seconds since the epoch, the creation time being the
  // modification time where the file system keeps no birth time.
  std::pair<std::int64_t, std::int64_t> get_file_timestamps(std::string_view path) const;

  // Packages exist only on the Mac.
  void set_package_bit(std::string_view) const {}
  bool is_package(std::string_view) const { return false; }
  bool is_legacy_package(std::string_view) const { return false; }

  // The long form of an operating-system path. Linux keeps no short names, so an existing path is
  // its own long form; a path with "~" that does not exist keeps its last component when that has
  // no "~", and fails with `FSResourceNotFoundError` when it has.
  std::string get_long_path_from_path(const std::string& path) const;

  // Takes an exclusive lock on the first byte of an open file, without waiting: true when taken,
  // false when another open file (in any process) holds it. Raises `os::OSError` for a closed
  // descriptor, or one not open for writing.
  static bool lock_file(int file_descriptor);

  // Opens a regular file for reading; other processes may read, write, rename and delete it
  // meanwhile. A link, a FIFO or a device is refused (`FSResourceInvalidError`), without blocking.
  os::File open_for_read_without_blocking_reads_or_deletes(std::string_view path) const;

 private:
  std::shared_ptr<const OSFS> osfs_;
  Hooks hooks_;
};

}  // namespace quarn
