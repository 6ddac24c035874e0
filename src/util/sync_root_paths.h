// Paths and the sync root: whether a path lies in a folder, and the full path of a path relative
// to the sync root.
//
// The forms without a sync-root parameter ask `util/sync_root` for it and fail with an
// AssertionError naming the preference SYNC_DIRECTORY_PATH while it is not set. Stateless; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// Whether `sys_path` is `folder_sys_path` itself or lies below it, compared component by component
// after lexical normalisation ("/home/u/Quarn Sync Backup/x" is not below "/home/u/Quarn Sync").
// An empty folder path holds nothing.
bool is_sys_path_at_or_below(std::string_view sys_path, std::string_view folder_sys_path);

// The full path of a path relative to the sync root, as a local file system rooted there gives it:
// "." and empty components dropped, ".." taken back; leaving the root, or a NUL character, is refused
// with FSPathError. A sync root that is not an existing folder fails with the file-system error of
// opening it.
std::string get_sys_path_from_relative_path(std::string_view path);
std::string get_sys_path_from_relative_path(std::string_view path, const std::string& sync_root_sys_path);

// The normalised path of a folder that a file system is rooted at (see `normalized_root_sys_path`),
// checked to be an existing folder: otherwise the file-system error of opening it is raised
// (FSResourceNotFoundError, FSNotADirectoryError, ...). An empty path is refused with FSPathError.
std::string get_existing_root_folder_sys_path(const std::string& root_sys_path);

}  // namespace quarn
