// Where the previous generation's files lie on this computer: its application-data folder (with the
// user file "Gen3LastUser.YAML") and the default parent of its sync folder.
//
// On Linux the previous generation kept its data in the roaming application-data folder
// ($XDG_CONFIG_HOME, else ~/.config) under "Quarn Sync"; its sync folder's default parent is the
// user's Documents folder, else the home folder. This generation's own data lives in the local
// application-data folder, so the two never meet unless the environment is pointed at one folder;
// the removal in gen3_install_utils guards against that case.
//
// Class operations only, without state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "os/os_error.h"

namespace quarn {

struct Gen3FileType {
  QUARN_ENUM_MEMBERS(std::string_view, PREFERENCES_FILE)
};

struct Gen3DirectoryType {
  QUARN_ENUM_MEMBERS(std::string_view, SYNC_APP_DATA_DIRECTORY, SYNC_ROOT_FOLDER_DEFAULT_PARENT)
};

// A file or folder of the previous generation is not there ("Path not found: {}"): the normal case
// of a computer without it. The errno is ENOENT.
class Gen3PathNotFoundError : public os::OSError {
 public:
  explicit Gen3PathNotFoundError(const std::string& sys_path);
};

class Gen3FileManager {
 public:
  Gen3FileManager() = delete;

  static constexpr std::string_view kAppDataFolderName = "Quarn Sync";
  static constexpr std::string_view kPreferencesFileName = "Gen3LastUser.YAML";

  // The file's path in its folder (which must exist). A value that is not a `Gen3FileType` fails
  // an assertion. Errors as `get_directory_sys_path`.
  static std::string get_file_sys_path(std::string_view file_type);
  // The folder's path. SYNC_APP_DATA_DIRECTORY must exist: no roaming application-data folder
  // gives `os::OSError` "Could not determine the application support directory.", a missing
  // "Quarn Sync" folder `Gen3PathNotFoundError`. A value that is not a `Gen3DirectoryType` fails an
  // assertion.
  static std::string get_directory_sys_path(std::string_view directory_type);
  // The application-data folder's path whether or not it exists (no roaming folder: `os::OSError`).
  static std::string app_data_sys_path();
};

}  // namespace quarn
