// Paths and the sync root: whether a path lies in a folder, and the full path of a path relative
// to the sync root.
//
// The forms without a sync-root parameter ask `util/sync_root` for it and fail with an
// AssertionError naming the preference SYNC_DIRECTORY_PATH while it is not set. Stateless apart
// from a thread's own resolution scope (below); any thread.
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

// While one of these lives on a thread, the form of `get_sys_path_from_relative_path` without a
// sync-root parameter checks the sync root once on that thread and reuses it for every later path:
// a walk that redraws many items resolves the root once rather than once per item. A failed check
// is not kept (the next path checks again). Scopes nest; the outermost one holds the root. Each
// thread has its own; a scope must end on the thread that made it.
class SyncRootResolutionScope {
 public:
  SyncRootResolutionScope();
  ~SyncRootResolutionScope();
  SyncRootResolutionScope(const SyncRootResolutionScope&) = delete;
  SyncRootResolutionScope& operator=(const SyncRootResolutionScope&) = delete;
};

// The normalised path of a folder that a file system is rooted at (see `normalized_root_sys_path`),
// checked to be an existing folder: otherwise the file-system error of opening it is raised
// (FSResourceNotFoundError, FSNotADirectoryError, ...). An empty path is refused with FSPathError.
std::string get_existing_root_folder_sys_path(const std::string& root_sys_path);

}  // namespace quarn
