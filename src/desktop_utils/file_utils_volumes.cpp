// Space, volume and file-system functions of desktop_utils/file_utils.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <system_error>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/log/log.h"
#include "os/mount_info.h"

namespace quarn {

namespace {

// The longest leading part of the path that exists, resolved (links followed); none when no part
// of it exists.
std::optional<std::filesystem::path> longest_existing_prefix(const std::filesystem::path& sys_path) {
  std::error_code error;
  std::filesystem::path current = std::filesystem::absolute(sys_path, error);
  if (error) return std::nullopt;
  current = current.lexically_normal();
  while (true) {
    std::filesystem::path resolved = std::filesystem::canonical(current, error);
    if (!error) return resolved;
    std::filesystem::path parent = current.parent_path();
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

// Where a path lies: the mount that holds its longest existing part, and that part's device.
struct PathVolume {
  os::MountEntry mount;
  dev_t device = 0;
};

std::optional<PathVolume> find_volume(const std::filesystem::path& sys_path) {
  std::optional<std::filesystem::path> existing = longest_existing_prefix(sys_path);
  if (!existing) {
    QLOG_ERROR("Unable to find mount point of {}: no part of the path exists", sys_path.string());
    return std::nullopt;
  }
  struct stat status {};
  if (::stat(existing->c_str(), &status) != 0) {
    QLOG_ERROR("Unable to find mount point of {}: {}", sys_path.string(),
               std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  try {
    const std::vector<os::MountEntry> table = os::read_mount_table();
    std::optional<os::MountEntry> mount = os::find_enclosing_mount(table, existing->native());
    // A table without "/" (a chroot) holds the path in the process's root folder.
    if (!mount) mount = os::unlisted_root_mount(table);
    if (!mount) {
      QLOG_ERROR("Unable to find mount point of {}: no mount holds {}", sys_path.string(), existing->string());
      return std::nullopt;
    }
    return PathVolume{std::move(*mount), status.st_dev};
  } catch (const std::exception& e) {
    QLOG_ERROR("Unable to find mount point of {}: {}", sys_path.string(), e.what());
    return std::nullopt;
  }
}

// A mount point without a trailing separator, the root keeping its own.
std::string without_trailing_separator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::uint64_t file_size(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

std::uint64_t free_space(const std::filesystem::path& sys_path) {
  struct statvfs st {};
  if (::statvfs(sys_path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the free space of " + sys_path.string());
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool has_free_space(const std::filesystem::path& sys_path, std::uint64_t size,
                    const FreeSpaceFunction& free_space_function) {
  const std::uint64_t available = free_space_function(sys_path);
  // available >= size + MIN_ACCEPTABLE_FREE_DISK_SPACE, without overflowing for huge sizes.
  return available >= MIN_ACCEPTABLE_FREE_DISK_SPACE && available - MIN_ACCEPTABLE_FREE_DISK_SPACE >= size;
}

std::optional<std::filesystem::path> find_mount_point(const std::filesystem::path& sys_path) {
  std::optional<PathVolume> volume = find_volume(sys_path);
  if (!volume) return std::nullopt;
  return std::filesystem::path(volume->mount.mount_point);
}

bool is_same_volume(const std::vector<std::filesystem::path>& sys_paths) {
  std::vector<std::optional<PathVolume>> volumes;
  volumes.reserve(sys_paths.size());
  bool missing = false;
  for (const std::filesystem::path& path : sys_paths) {
    volumes.push_back(find_volume(path));
    missing = missing || !volumes.back();
  }
  if (missing) {
    std::vector<std::string> path_texts;
    std::vector<std::string> mount_texts;
    for (const std::filesystem::path& path : sys_paths) path_texts.push_back(path.string());
    for (const auto& volume : volumes) mount_texts.push_back(volume ? volume->mount.mount_point : "None");
    QLOG_WARNING("Missing mount point. These paths: {}, had these mount points: {}", path_texts, mount_texts);
    return false;
  }
  // One mounted file system: the same mount point (a bind mount of the same device elsewhere is
  // another mount, and renames between the two fail) and the same st_dev of what exists of each path
  // (which also tells apart subvolumes of one mount, and needs no device number from the table).
  for (const auto& volume : volumes) {
    if (volume->mount.mount_point != volumes.front()->mount.mount_point ||
        volume->device != volumes.front()->device) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> find_file_system_type(const std::optional<std::filesystem::path>& mount_point_sys_path) {
  if (!mount_point_sys_path) {
    QLOG_ERROR("Unable to find file system type for mount point because it is None");
    return std::nullopt;
  }
  std::vector<os::MountEntry> table;
  try {
    table = os::read_mount_table();
  } catch (const std::exception& e) {
    QLOG_ERROR("Unable to find file system type for mount point: {} from partitions: {}",
               mount_point_sys_path->string(), e.what());
    return std::nullopt;
  }
  QLOG_INFO("Partitions info on the machine: {}", table);
  const std::string wanted = without_trailing_separator(mount_point_sys_path->native());
  if (std::optional<os::MountEntry> mount = os::find_mount_by_mount_point(table, wanted)) return mount->fs_type;
  if (wanted == "/") {
    // A chroot's table lacks its root: the type is read from the file system itself.
    std::optional<os::MountEntry> root = os::unlisted_root_mount(table);
    if (root && !root->fs_type.empty()) return root->fs_type;
  }
  QLOG_ERROR("Unable to find file system type for mount point: {} from partitions: {}", mount_point_sys_path->string(),
             table);
  return std::nullopt;
}

bool is_child_under_parent(const std::optional<std::filesystem::path>& child_sys_path,
                           const std::optional<std::filesystem::path>& parent_sys_path) {
  if (!child_sys_path || !parent_sys_path || child_sys_path->empty() || parent_sys_path->empty()) return false;
  std::error_code error;
  const std::filesystem::path child = std::filesystem::weakly_canonical(std::filesystem::absolute(*child_sys_path), error);
  if (error) return false;
  const std::filesystem::path parent =
      std::filesystem::weakly_canonical(std::filesystem::absolute(*parent_sys_path), error);
  if (error) return false;
  const std::string parent_text = without_trailing_separator(parent.native());
  const std::string child_text = without_trailing_separator(child.native());
  if (child_text.size() <= parent_text.size() || child_text.compare(0, parent_text.size(), parent_text) != 0) {
    return false;
  }
  return parent_text == "/" || child_text[parent_text.size()] == '/';
}

}  // namespace quarn
