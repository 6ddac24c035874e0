// Copying, moving and removing files and folder trees on the local disk.
//
// Nothing here follows a symbolic link: a link inside a tree is removed or copied as a link, and
// a link given as the tree itself is removed as a link. Folders are opened relative to their
// parent's descriptor, so a folder swapped for a link while a tree is removed cannot lead the
// removal out of the tree. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "os/file_status.h"

namespace quarn::os {

// One entry of a folder. A link to a folder is no folder.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

// The entries of a folder ("." and ".." left out), in the order the file system gives them; with
// `follow_link` false a link given as the folder is refused (ELOOP). Throws `OSError`.
std::vector<FolderEntry> list_folder(const std::string& sys_path, bool follow_link = true);
// The same into `entries`, whose content is replaced; the storage of the names it holds is reused,
// so that a walk that lists folder after folder into one list allocates little.
void list_folder(const std::string& sys_path, std::vector<FolderEntry>& entries, bool follow_link = true);

// One entry of a folder with its status.
struct FolderEntryStatus {
  std::string name;
  FileStatus status;
};

// The entries of a folder ("." and ".." left out), in the order the file system gives them, each with
// its status read relative to the open folder (one `statx` per entry; links are described, not
// followed). A link given as the folder is followed, as by `list_folder`. An entry removed between
// the listing and the reading of its status is left out. Throws `OSError`, for an entry whose status
// cannot be read with the entry's path.
std::vector<FolderEntryStatus> list_folder_status(const std::string& sys_path);

// `folder` + "/" + `name` (no separator doubled).
std::string join_path(const std::string& folder, std::string_view name);

// Writes up to `size` bytes of `data` to `fd`, as write(2) does: the count written, or -1 with
// errno set. The copy functions take one so that a failing disk can be shown.
using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// write(2) itself.
ssize_t system_write(int fd, const void* data, std::size_t size);

// Copies everything from the current position of `source` to its end into `destination`.
// Throws `OSError` (ENOSPC when the disk is full).
void copy_file_contents(File& source, File& destination, const WriteFunction& write = system_write);

// Called for an item a removal could not remove, with the item's path and the error number.
using RemoveErrorHandler = std::function<void(const std::string& sys_path, int error_number)>;

// Removes the item at `sys_path` and, for a folder, everything in it. Without a handler the
// first failure throws `OSError` (ENOENT when nothing is at the path); with one, each failure is
// handed to it and the removal goes on with the rest.
void remove_tree(const std::string& sys_path, const RemoveErrorHandler& on_error = {});

// Copies the folder `source_sys_path` to `destination_sys_path`, which must not exist: folders are
// created, files copied (content only), links recreated as links; FIFOs, sockets and devices are
// left out, and their paths returned in the order met. Throws `OSError` at the first failure; what
// was copied until then stays.
std::vector<std::string> copy_tree(const std::string& source_sys_path, const std::string& destination_sys_path);

// Renames an item only when nothing is at the destination (EEXIST otherwise), atomically
// (renameat2 with RENAME_NOREPLACE): a file that someone creates at the destination meanwhile is
// never replaced. On a file system that does not offer the flag the destination is checked first.
// Throws `OSError`.
void rename_no_replace(const std::string& source_sys_path, const std::string& destination_sys_path);

// Renames an item, replacing a file at the destination (rename(2)). Throws `OSError`.
void rename_replacing(const std::string& source_sys_path, const std::string& destination_sys_path);

}  // namespace quarn::os
