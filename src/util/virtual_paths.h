// Virtual paths: a path relative to the sync root shown under the sync root folder's name
// ("/Quarn Sync/a/b.txt"), and back.
//
// The form of `get_vpath_from_path` without a sync-root parameter asks `util/sync_root` for it and
// fails with an AssertionError naming the preference SYNC_DIRECTORY_PATH while it is not set.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// The path with each platform separator replaced by "/".
std::string get_path_from_vpath(std::string_view vpath);

// Separator + the sync root folder's base name + separator + the path (relative to the sync root,
// with or without its leading "/") with each "/" replaced by the platform separator.
std::string get_vpath_from_path(std::string_view path);
std::string get_vpath_from_path(std::string_view path, std::string_view sync_root_sys_path);

}  // namespace quarn
