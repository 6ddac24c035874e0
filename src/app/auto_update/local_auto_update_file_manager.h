// Where the files of a local release source live (a developer's or a test harness's stand-in for
// the service's release answer): the folder "quarn_sync_local_auto_update" in the user's home
// folder (with `old_location`: on the user's desktop), with the subfolder "logs".
//
// Only `JSON_PAYLOAD` is read by the client: a JSON object with the fields of one release entry.
// A packaged build never reads it (`auto_update.enable_local_auto_update` cannot be overridden
// there). Free of state; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_ENUM(LocalAutoUpdateFileType, std::string_view, (JSON_PAYLOAD, "LOCAL_AUTOUPDATE_JSON_PAYLOAD"),
           (SOURCE_INSTALLER, "LOCAL_AUTOUPDATE_SOURCE_INSTALLER"),
           (DESTINATION_PACKAGE_BUILD, "LOCAL_AUTOUPDATE_DESTINATION_PACKAGE_BUILD"),
           (DESTINATION_PACKAGE_BUILD_WIN_P7, "LOCAL_AUTOUPDATE_DESTINATION_PACKAGE_BUILD_WIN_P7"));
QUARN_ENUM(LocalAutoUpdateDirectoryType, std::string_view, BASE_DIRECTORY, LOG_DIRECTORY);

class LocalAutoUpdateFileManager {
 public:
  static constexpr std::string_view kBaseFolderName = "quarn_sync_local_auto_update";

  // The base folder joined with the file's name; std::invalid_argument for a type this platform
  // has no file of (the Windows signature file, the source installer).
  static std::string get_file_sys_path(std::string_view file_type, bool old_location = false);
  // The base folder, or its "logs" subfolder; std::invalid_argument for another type.
  static std::string get_directory_sys_path(std::string_view directory_type, bool old_location = false);
};

}  // namespace quarn
