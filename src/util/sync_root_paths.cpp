#include "util/sync_root_paths.h"

#include <algorithm>

#include "platform/local_os_fs/local_os_fs.h"
#include "util/path_components.h"
#include "util/sync_root.h"

namespace quarn {

bool is_sys_path_at_or_below(std::string_view sys_path, std::string_view folder_sys_path) {
  const auto path = non_empty_components(sys_path);
  const auto folder = non_empty_components(folder_sys_path);
  if (folder.empty() || path.size() < folder.size()) return false;
  return std::equal(folder.begin(), folder.end(), path.begin());
}

std::string get_sys_path_from_relative_path(std::string_view path) {
  return get_sys_path_from_relative_path(path, get_sync_root_sys_path());
}

std::string get_sys_path_from_relative_path(std::string_view path, const std::string& sync_root_sys_path) {
  const LocalOSFS local_fs(sync_root_sys_path);
  return local_fs.path_to_sys_path(path);
}

}  // namespace quarn
