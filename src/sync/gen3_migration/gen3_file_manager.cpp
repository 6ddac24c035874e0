/*
 * Builds paths from the folders the os helpers report and two fixed names. A file lookup goes
 * through the directory lookup, which builds on the bare application-data path, so a missing
 * folder surfaces as an exception before a file name is joined.
 */
#include "sync/gen3_migration/gen3_file_manager.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"
#include "os/file_tree.h"
#include "os/known_folders.h"

namespace quarn {

Gen3PathNotFoundError::Gen3PathNotFoundError(const std::string& sys_path)
    : os::OSError(ENOENT, fmt::format("Path not found: {}", sys_path), sys_path) {}

std::string Gen3FileManager::app_data_sys_path() {
  const auto roaming = os::roaming_app_data_folder();
  if (!roaming) throw os::OSError(ENOENT, "Could not determine the application support directory.");
  return os::join_path(*roaming, kAppDataFolderName);
}

std::string Gen3FileManager::get_directory_sys_path(std::string_view directory_type) {
  quarn_assert(enum_contains<Gen3DirectoryType>(directory_type), "{} is not a gen3 directory type", directory_type);
  if (directory_type == Gen3DirectoryType::SYNC_ROOT_FOLDER_DEFAULT_PARENT) {
    if (auto documents = os::documents_folder()) return *documents;
    if (auto home = os::user_profile_folder()) return *home;
    throw os::OSError(ENOENT, "Could not determine the documents directory.");
  }
  const std::string path = app_data_sys_path();
  // With an error_code the query does not throw: a path that is missing, unreadable or a plain
  // file ends in Gen3PathNotFoundError.
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) throw Gen3PathNotFoundError(path);
  return path;
}

std::string Gen3FileManager::get_file_sys_path(std::string_view file_type) {
  quarn_assert(enum_contains<Gen3FileType>(file_type), "{} is not a gen3 file type", file_type);
  // Only the folder has been checked, so the returned path may name a file that does not exist.
  return os::join_path(get_directory_sys_path(Gen3DirectoryType::SYNC_APP_DATA_DIRECTORY), kPreferencesFileName);
}

}  // namespace quarn
