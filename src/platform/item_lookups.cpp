/*
 * Splits a full path into parent folder and name, then reads the item's record through a file
 * system rooted at that parent. `find_file_info` does this for the public functions, which mostly
 * pick one field out of the record. It also turns "not found" into an empty result, so other
 * errors travel on to the caller unless `get_safe_native_id` stands in between.
 */
#include "platform/item_lookups.h"

#include "log/log.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "util/fs_errors.h"
#include "util/path_components.h"
#include "util/sync_root.h"
#include "util/sync_root_paths.h"

namespace quarn {

namespace {

// The record of the item, asked of a file system rooted at its parent; none when it is missing.
std::optional<FileInfo> find_file_info(const std::string& sys_path) {
  const std::string path(without_trailing_separators(sys_path));
  auto [folder, name] = split_last_component(path);
  // A bare name such as "notes.txt" has no folder part, so it is looked up in the current
  // directory.
  const std::string parent = folder.empty() ? std::string(".") : std::move(folder);
  try {
    const LocalOSFS local_fs(parent);
    return local_fs.extended_api().get_file_info_from_path(name, /*include_attributes=*/false);
  } catch (const FSResourceNotFoundError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> get_inode(const std::string& sys_path) {
  if (auto info = find_file_info(sys_path)) return info->inode;
  return std::nullopt;
}

std::optional<double> get_creation_time(const std::string& sys_path) {
  // The record counts in units of 100 nanoseconds: 15,000,000 becomes 1.5 seconds.
  if (auto info = find_file_info(sys_path)) return static_cast<double>(info->creation_time) / 1e7;
  return std::nullopt;
}

std::optional<LocalNativeID> get_native_id(const std::string& sys_path) {
  if (auto info = find_file_info(sys_path)) return info->native_id;
  return std::nullopt;
}

bool get_is_directory(const std::string& sys_path) {
  const auto info = find_file_info(sys_path);
  return info && info->is_directory;
}

bool get_is_package(const std::string& sys_path) {
  const std::string path(without_trailing_separators(sys_path));
  // Existence is settled first, so a missing item answers false before `is_package` is asked.
  if (!find_file_info(path)) return false;
  auto [parent, name] = split_last_component(path);
  const LocalOSFS local_fs(parent.empty() ? std::string(".") : parent);
  return local_fs.extended_api().is_package(name);
}

std::optional<LocalNativeID> get_safe_native_id(const std::string& sys_path) {
  // This check stands outside the `try`, so the error for an unset sync root reaches the caller
  // and isn't logged as a failed look-up.
  if (!is_sys_path_at_or_below(sys_path, get_sync_root_sys_path())) return std::nullopt;
  try {
    return get_native_id(sys_path);
  } catch (const std::exception& error) {
    QLOG_WARNING("Cannot get native id for path: {} due to exception: {}", sys_path, error.what());
    return std::nullopt;
  }
}

}  // namespace quarn
