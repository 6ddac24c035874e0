/*
 * Turns the type names of local auto-update files and folders into paths. get_file_sys_path()
 * builds on get_directory_sys_path(), so both follow the same choice between home and desktop.
 */
#include "app/auto_update/local_auto_update_file_manager.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/file_manager/file_manager.h"

namespace quarn {

std::string LocalAutoUpdateFileManager::get_directory_sys_path(std::string_view directory_type, bool old_location) {
  // When the parent folder is unknown, the empty text leaves a relative path that starts at the
  // base folder's name.
  const std::string parent =
      FileManager::get_directory_sys_path(old_location ? DirectoryType::USER_DESKTOP_DIRECTORY
                                                       : DirectoryType::USER_HOME_DIRECTORY)
          .value_or("");
  const std::filesystem::path base = std::filesystem::path(parent) / kBaseFolderName;
  if (directory_type == LocalAutoUpdateDirectoryType::BASE_DIRECTORY) return base.string();
  if (directory_type == LocalAutoUpdateDirectoryType::LOG_DIRECTORY) return (base / "logs").string();
  // Types arrive as plain text, so an unknown one can only be caught at run time.
  throw std::invalid_argument(fmt::format("No local auto-update folder of type {}", directory_type));
}

std::string LocalAutoUpdateFileManager::get_file_sys_path(std::string_view file_type, bool old_location) {
  std::string_view name;
  // Only two of the declared types have a name here. JSON_PAYLOAD, for example, gives
  // "<home>/quarn_sync_local_auto_update/json_payload".
  if (file_type == LocalAutoUpdateFileType::JSON_PAYLOAD) {
    name = "json_payload";
  } else if (file_type == LocalAutoUpdateFileType::DESTINATION_PACKAGE_BUILD) {
    name = "destination_package.zip";
  } else {
    throw std::invalid_argument(fmt::format("No local auto-update file of type {} on this platform", file_type));
  }
  return (std::filesystem::path(get_directory_sys_path(LocalAutoUpdateDirectoryType::BASE_DIRECTORY, old_location)) /
          name)
      .string();
}

}  // namespace quarn
