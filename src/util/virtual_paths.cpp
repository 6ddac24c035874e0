/*
 * Builds virtual paths by joining strings, without looking at the disk.
 */
#include "util/virtual_paths.h"

#include "util/path_components.h"
#include "util/sync_root.h"

namespace quarn {

std::string get_path_from_vpath(std::string_view vpath) {
  // The platform separator is "/" itself: nothing to replace.
  return std::string(vpath);
}

std::string get_vpath_from_path(std::string_view path) { return get_vpath_from_path(path, get_sync_root_sys_path()); }

std::string get_vpath_from_path(std::string_view path, std::string_view sync_root_sys_path) {
  // Root "/home/u/Sync/" and path "//a/b.txt" give "/Sync/a/b.txt"; an empty path gives "/Sync/",
  // with the separator kept.
  const std::string base_name = split_last_component(without_trailing_separators(sync_root_sys_path)).second;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "/" + base_name + "/" + std::string(path);
}

}  // namespace quarn
