// Where every file and folder of the application lives, and the two administrator settings kept
// outside the program (an administrator-chosen sync folder, the end-of-life notice policy).
//
// Every component asks `FileManager` for its paths; none builds an application path of its own.
// All operations are class operations without state beyond the configuration, the environment and
// the registry; safe from any thread (folder creation tolerates a concurrent creator).
//
// Folders (drive mode = `Environment::is_quarn_desktop()`):
//   base folder                    the local application-data folder ($XDG_DATA_HOME, else
//                                  ~/.local/share), else the roaming one; none: OS error
//                                  "Required folders not available"
//   APP_DATA_DIRECTORY             base [/ client.company in the drive mode]
//   SYNC_APP_DATA_DIRECTORY        APP_DATA / client.app_name [/ "data" in the drive mode]
//   SYNC_LOGS_DIRECTORY            drive mode: APP_DATA / client.app_name / "logs";
//                                  else SYNC_APP_DATA (always created) / "Logs"
//   SYNC_METRICS_DIRECTORY         SYNC_LOGS / "Cache"
//   AUTO_UPDATER_DIRECTORY         SYNC_APP_DATA / "autoupdate"
//   SYNC_WEBVIEW2_DATA_DIRECTORY   APP_DATA / client.app_name / "webview2"
//   SYNC_INSTALLATION_DIRECTORY    the text value InstallPath of the vendor key under
//                                  HKEY_LOCAL_MACHINE (no fall-back)
//   USER_HOME_DIRECTORY            the user's home; USER_DESKTOP_DIRECTORY the desktop folder of
//                                  the user's "user-dirs.dirs", else home / "Desktop"
// Folders are created on request with their missing parents, private to the user (0700); the logs
// folder is also kept from others' writes (`make_private_logs_folder`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "platform/file_manager/eol_notification_admin_setting.h"

namespace quarn {

struct FileType {
  QUARN_ENUM_MEMBERS(std::string_view, DATABASE_FILE, ITEM_STATUS_DATABASE_FILE, SYNC_ROOT_SYS_PATH_FILE,
                     MONITOR_STATE_DATABASE_FILE, LOCAL_STATE_STORE_DATABASE_FILE, METRICS_COLLECTOR_DATABASE_FILE,
                     LAST_MIGRATION_VERSION_FILE, CACERT_FILE, BUNDLED_CACERT_FILE)
};

struct DirectoryType {
  QUARN_ENUM_MEMBERS(std::string_view, USER_HOME_DIRECTORY, USER_DESKTOP_DIRECTORY, APP_DATA_DIRECTORY,
                     SYNC_APP_DATA_DIRECTORY, SYNC_LOGS_DIRECTORY, SYNC_METRICS_DIRECTORY,
                     SYNC_INSTALLATION_DIRECTORY, SYNC_LIBRARY_DIRECTORY, DIAGNOSTIC_REPORTS_DIRECTORY,
                     AUTO_UPDATER_DIRECTORY, FINDER_SYNC_EXTENSION_LOG_DIRECTORY, SYNC_WEBVIEW2_DATA_DIRECTORY)
};

class WindowsFileManager {
 public:
  WindowsFileManager() = delete;

  static constexpr std::string_view LOGS_DIRECTORY_NAME = "Logs";
  static constexpr std::string_view METRICS_DIRECTORY_NAME = "Cache";
  static constexpr std::string_view AUTO_UPDATER_DIRECTORY_NAME = "autoupdate";
  static constexpr std::string_view WEBVIEW2_DIRECTORY_NAME = "webview2";
  static constexpr std::string_view QUARN_DESKTOP_DATA_DIRECTORY_NAME = "data";
  static constexpr std::string_view QUARN_DESKTOP_LOGS_DIRECTORY_NAME = "logs";

  // The file's folder (created unless asked not to) joined with its name; the file itself is never
  // created. A value that is not a `FileType` fails an assertion.
  static std::string get_file_sys_path(std::string_view file_type, bool should_create_directory = true);

  // The folder's path, or no value. With `should_create` the folder and its parents are made; a
  // rule without a path then raises the OS error "{} could not be created".
  static std::optional<std::string> get_directory_sys_path(std::string_view directory_type, bool should_create = false);

  static std::string get_sync_app_name();
  static std::optional<std::string> get_quarn_sync_app_sys_path();
  static std::optional<std::string> get_cpulimit_executable_file_sys_path();
  static std::optional<std::string> get_sync_app_restarter_path();

  // The administrator's sync folder, expanded and in its on-disk case, or no value.
  static std::optional<std::string> get_admin_configured_sync_root_sys_path();

  // The end-of-life notice policy; SHOW_BOTH_NOTIFICATION_TYPES when none is set.
  static int get_eol_admin_setting_from_system();
  // The policy for a raw value: 0..3 map to the members, anything else to SHOW_BOTH_NOTIFICATION_TYPES.
  static int eol_admin_setting_from_raw_value(std::optional<std::int64_t> raw_value);

 private:
  static std::optional<std::string> resolve_directory(std::string_view directory_type, bool should_create);
  static std::string base_folder();
};

using FileManager = WindowsFileManager;

// Makes the folder and its missing parents, each level made private to the user (0700). An
// existing folder, or one a concurrent creator made first, is fine; any other failure raises
// `OSError` with the error of the call that failed.
void make_private_directories(const std::string& folder_sys_path);

// A folder for the application's logs: made as `make_private_directories` does; when it exists
// already, is this user's, and others may write in it, their write access is taken away (a folder
// shared on purpose, with the sticky bit as /tmp has, is left as it is). Failures raise `OSError`.
void make_private_logs_folder(const std::string& folder_sys_path);

// Expands a leading "~" to the home folder and the environment variables written as $NAME, ${NAME}
// or %NAME% (unknown ones stay as written), then normalises the path lexically.
std::string expand_admin_path(const std::string& raw_path);

}  // namespace quarn
