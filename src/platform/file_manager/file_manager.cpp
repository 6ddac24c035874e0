/*
 * Turns directory and file types into paths and reads the administrator's settings from the
 * registry. A file type is mapped to its folder type, the folder is resolved and, if asked for,
 * created with private permissions, and the file name is added. Folders that lie inside others are
 * resolved by calling `get_directory_sys_path` again. Drive mode puts its folders below an extra
 * company folder. Paths configured by the administrator are expanded and checked before they are
 * used.
 */
#include "platform/file_manager/file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/known_folders.h"
#include "os/os_error.h"
#include "os/registry.h"
#include "util/path_utils.h"
#include "util/win/win_file_utils.h"
#include "util/win/win_registry_utils.h"

namespace quarn {

namespace {

using D = DirectoryType;

std::string config_string(std::string_view key) { return Configuration::get_shared_instance().get_string(key); }

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

// An absent folder stays absent, so callers can chain joins and test only the final result.
std::optional<std::string> join(const std::optional<std::string>& folder, std::string_view name) {
  if (!folder) return std::nullopt;
  return join(*folder, name);
}

// Types not named here belong in the application data folder, so a new file type lands there
// unless it gets its own line.
std::string_view folder_of(std::string_view file_type) {
  if (file_type == FileType::METRICS_COLLECTOR_DATABASE_FILE) return D::SYNC_METRICS_DIRECTORY;
  if (file_type == FileType::BUNDLED_CACERT_FILE) return D::SYNC_INSTALLATION_DIRECTORY;
  return D::SYNC_APP_DATA_DIRECTORY;
}

// The two certificate files share a name and differ only by folder. The last line also answers for
// a type without a case of its own, so a new FileType needs one here.
std::string_view file_name_of(std::string_view file_type) {
  if (file_type == FileType::DATABASE_FILE) return "sync.db";
  if (file_type == FileType::ITEM_STATUS_DATABASE_FILE) return "item_status.db";
  if (file_type == FileType::SYNC_ROOT_SYS_PATH_FILE) return "sync_root_folder.txt";
  if (file_type == FileType::MONITOR_STATE_DATABASE_FILE) return "monitor_state.db";
  if (file_type == FileType::LOCAL_STATE_STORE_DATABASE_FILE) return "local_state_store.db";
  if (file_type == FileType::METRICS_COLLECTOR_DATABASE_FILE) return "metrics.db";
  if (file_type == FileType::LAST_MIGRATION_VERSION_FILE) return "last_migration_version";
  return "cacert.pem";  // CACERT_FILE and BUNDLED_CACERT_FILE
}

}  // namespace

// Works like mkdir -p with mode 0700 for the folders it makes; those that already exist keep their
// permissions. The path is normalised as text first, so "a/../b" creates only b.
void make_private_directories(const std::string& folder_sys_path) {
  std::filesystem::path path = std::filesystem::path(folder_sys_path).lexically_normal();
  std::filesystem::path current = path.root_path();
  // One log line per call, however many levels are created.
  bool logged = false;
  for (const auto& component : path.relative_path()) {
    // A trailing slash shows up as an empty last component.
    if (component.empty()) continue;
    current /= component;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (!logged) {
        QLOG_DEBUG("Creating {}", folder_sys_path);
        logged = true;
      }
      continue;
    }
    const int error = errno;
    if (error == EEXIST) continue;
    // A parent we may not write but that exists already is fine: only a missing one must be made.
    // Otherwise the error is the one of mkdir, not of the look that followed it.
    if (error == EACCES || error == EPERM || error == EROFS) {
      // stat follows links, so a link to a folder counts as an existing folder.
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    os::raise_os_error(error, "Cannot create folder", current.string());
  }
}

// Other users must not be able to write into the logs folder, even if it existed before with wider
// permissions. Read permissions are kept: 0775 becomes 0755, while 01777 is left as it is because
// of the sticky bit.
void make_private_logs_folder(const std::string& folder_sys_path) {
  make_private_directories(folder_sys_path);
  struct stat st {};
  if (::stat(folder_sys_path.c_str(), &st) != 0) os::raise_last_os_error("Cannot read folder", folder_sys_path);
  const mode_t others_write = S_IWGRP | S_IWOTH;
  // A folder that is shared on purpose (sticky, as /tmp) or someone else's is left alone.
  if ((st.st_mode & others_write) == 0 || (st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid()) return;
  // st_mode also holds the file type; 07777 keeps just the permission bits that chmod takes.
  if (::chmod(folder_sys_path.c_str(), st.st_mode & 07777 & ~others_write) != 0) {
    os::raise_last_os_error("Cannot make the logs folder private", folder_sys_path);
  }
}

namespace {

std::string vendor_key() { return config_string("windows.registry.sync_key.location"); }

// The machine-wide installation's folder (the administrator's hive); without one, a per-user
// installation's (the user's own hive).
std::optional<std::string> installation_folder() {
  std::string value_name = config_string("windows.registry.sync_key.installpath");
  RegistryValue value;
  try {
    value = get_registry_key_value_by_key_path_and_value_name(vendor_key(), value_name);
  } catch (const os::RegistryKeyNotFoundError&) {
    // No machine-wide installation at all (a key without the value is a broken one, reported).
    value = get_registry_key_value_by_key_path_and_value_name(vendor_key(), value_name, RegistryRoot::HKEY_CURRENT_USER);
  }
  // Both the declared type and the data held must be a string; a mismatch is reported instead of
  // being treated as no installation.
  if (value.type != os::REG_SZ || !std::holds_alternative<std::string>(value.data)) {
    throw TypeError(value_name + " corrupt");
  }
  const auto& folder = std::get<std::string>(value.data);
  // An empty value counts as no folder, which `join` then passes on to the callers.
  if (folder.empty()) return std::nullopt;
  return folder;
}

bool is_drive_mode() { return Environment::is_quarn_desktop(); }

}  // namespace

std::string WindowsFileManager::base_folder() {
  // The local application-data folder when the system names one, else the roaming one.
  if (auto local = get_local_app_data_folder_sys_path()) return *local;
  if (auto roaming = get_app_data_folder_sys_path()) return *roaming;
  throw os::OSError(ENOENT, "Required folders not available");
}

// Chooses the path for a type; creating that folder is left to `get_directory_sys_path`. With base
// B, company C and application A, the application data folder is B/A in mirror mode and B/C/A plus
// the data folder name in drive mode.
std::optional<std::string> WindowsFileManager::resolve_directory(std::string_view directory_type, bool should_create) {
  const std::string app_name = config_string("client.app_name");
  // A lambda, so the base folder is looked up only for types that need it; the others still work
  // when no base folder is available.
  auto app_data = [&] {
    std::string base = base_folder();
    return is_drive_mode() ? join(base, config_string("client.company")) : base;
  };
  if (directory_type == D::USER_HOME_DIRECTORY) return get_user_profile_folder_sys_path();
  if (directory_type == D::USER_DESKTOP_DIRECTORY) {
    // The user's configured desktop folder comes first, as it may be renamed or translated;
    // "Desktop" in the home folder is the fallback.
    if (auto desktop = os::xdg_user_dir("DESKTOP")) return desktop;
    return join(get_user_profile_folder_sys_path(), "Desktop");
  }
  if (directory_type == D::APP_DATA_DIRECTORY) return app_data();
  if (directory_type == D::SYNC_APP_DATA_DIRECTORY) {
    std::string folder = join(app_data(), app_name);
    return is_drive_mode() ? join(folder, QUARN_DESKTOP_DATA_DIRECTORY_NAME) : folder;
  }
  if (directory_type == D::SYNC_LOGS_DIRECTORY) {
    // In drive mode the logs lie beside the data folder, not inside it.
    if (is_drive_mode()) return join(join(app_data(), app_name), QUARN_DESKTOP_LOGS_DIRECTORY_NAME);
    return join(get_directory_sys_path(D::SYNC_APP_DATA_DIRECTORY, true), LOGS_DIRECTORY_NAME);
  }
  if (directory_type == D::SYNC_METRICS_DIRECTORY) {
    // Resolved through the public method, so that when folders are created the logs folder gets
    // its own permission handling before the metrics folder is made inside it.
    return join(get_directory_sys_path(D::SYNC_LOGS_DIRECTORY, should_create), METRICS_DIRECTORY_NAME);
  }
  if (directory_type == D::AUTO_UPDATER_DIRECTORY) {
    return join(get_directory_sys_path(D::SYNC_APP_DATA_DIRECTORY, should_create), AUTO_UPDATER_DIRECTORY_NAME);
  }
  if (directory_type == D::SYNC_WEBVIEW2_DATA_DIRECTORY) return join(join(app_data(), app_name), WEBVIEW2_DIRECTORY_NAME);
  if (directory_type == D::SYNC_INSTALLATION_DIRECTORY) return installation_folder();
  quarn_fail("Directory type {} is not provided on this platform", directory_type);
}

// Without `should_create` an unavailable folder gives no value; with it, the same case throws
// ENOENT, so a caller that asked for creation can rely on a value.
std::optional<std::string> WindowsFileManager::get_directory_sys_path(std::string_view directory_type,
                                                                       bool should_create) {
  quarn_assert(enum_contains<DirectoryType>(directory_type), "{} is not a DirectoryType", directory_type);
  std::optional<std::string> path = resolve_directory(directory_type, should_create);
  if (should_create) {
    if (!path) throw os::OSError(ENOENT, fmt::format("{} could not be created", directory_type));
    // The logs folder also has its permissions tightened if it existed already; other folders are
    // just created where missing.
    if (directory_type == D::SYNC_LOGS_DIRECTORY) {
      make_private_logs_folder(*path);
    } else {
      make_private_directories(*path);
    }
  }
  return path;
}

// Gives the path whether or not the file exists. Only the folder is created on request, never the
// file.
std::string WindowsFileManager::get_file_sys_path(std::string_view file_type, bool should_create_directory) {
  quarn_assert(enum_contains<FileType>(file_type), "{} is not a FileType", file_type);
  std::string_view folder_type = folder_of(file_type);
  auto folder = get_directory_sys_path(folder_type, should_create_directory);
  if (!folder) throw os::OSError(ENOENT, fmt::format("{} is not available", folder_type));
  return join(*folder, file_name_of(file_type));
}

std::string WindowsFileManager::get_sync_app_name() { return config_string("client.windows_app_name"); }

// No value when the installation folder is recorded as empty; errors from the registry lookup
// reach the caller. The two methods below behave the same way.
std::optional<std::string> WindowsFileManager::get_quarn_sync_app_sys_path() {
  return join(installation_folder(), get_sync_app_name());
}

std::optional<std::string> WindowsFileManager::get_cpulimit_executable_file_sys_path() {
  // The file name comes from the configuration entry for the sync monitor executable.
  return join(installation_folder(), config_string("client.sync_monitor_executable_name"));
}

std::optional<std::string> WindowsFileManager::get_sync_app_restarter_path() {
  return join(installation_folder(), config_string("client.windows_sync_app_restarter_name"));
}

// Expands a leading "~" and the forms $NAME, ${NAME} and %NAME% from the environment, then
// normalises the result as text. With DATA=/srv, "$DATA/x/../sync/" becomes "/srv/x/../sync/" and
// finally "/srv/sync". An unset variable stays as written, and inserted values are not expanded
// again.
std::string expand_admin_path(const std::string& raw_path) {
  std::string text = raw_path;
  // Only the user's own home is meant: "~" and "~/x" are replaced, "~name/x" is not.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    if (auto home = get_user_profile_folder_sys_path()) text = *home + text.substr(1);
  }
  std::string expanded;
  auto is_name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < text.size();) {
    // `next` is the position after a reference and 0 when none was recognised; a real reference
    // never ends at 0, so the value is free for that use.
    std::size_t start = i, name_begin = 0, name_end = 0, next = 0;
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      if (close != std::string::npos) name_begin = i + 2, name_end = close, next = close + 1;
    } else if (text[i] == '$') {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      // A "$" without a name after it is ordinary text.
      if (j > i + 1) name_begin = i + 1, name_end = j, next = j;
    } else if (text[i] == '%') {
      auto close = text.find('%', i + 1);
      // "%%" holds no name, so its first "%" is copied as text and the second may still open a
      // reference.
      if (close != std::string::npos && close > i + 1) name_begin = i + 1, name_end = close, next = close + 1;
    }
    const char* value = next ? std::getenv(text.substr(name_begin, name_end - name_begin).c_str()) : nullptr;
    if (value) {
      expanded += value;
      i = next;
    } else {
      // An unset reference is copied whole; without a reference just one character is, so the loop
      // moves on in either case.
      std::size_t end = next ? next : start + 1;
      expanded.append(text, start, end - start);
      i = end;
    }
  }
  // lexically_normal keeps a trailing slash, which the loop below removes. The size test there
  // leaves "/" itself intact.
  std::string normal = std::filesystem::path(expanded).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// No value means that no usable policy is set: the entry is missing, empty or not an absolute
// path. An entry of the wrong type throws, so a broken policy is not mistaken for an absent one.
std::optional<std::string> WindowsFileManager::get_admin_configured_sync_root_sys_path() {
  std::string value_name = config_string("windows.registry.sync_key.rootfolder");
  RegistryValue value;
  try {
    value = get_registry_key_value_by_key_path_and_value_name(vendor_key(), value_name);
  } catch (const os::RegistryKeyNotFoundError&) {
    return std::nullopt;
  } catch (const os::RegistryValueNotFoundError&) {
    return std::nullopt;
  }
  if ((value.type != os::REG_SZ && value.type != os::REG_EXPAND_SZ) || !std::holds_alternative<std::string>(value.data)) {
    QLOG_WARNING("SyncRootFolder admin configured registry entry has type {}", value.type);
    throw TypeError("SyncRootFolder admin configured registry entry is corrupt");
  }
  const auto& raw = std::get<std::string>(value.data);
  if (raw.empty()) return std::nullopt;

  std::string path = expand_admin_path(raw);
  // Checked after the expansion, as "~/x" and "$DATA/x" become absolute only then. A variable that
  // is unset leaves its "$" in front, and the path is refused here.
  if (path.empty() || path.front() != '/') {
    QLOG_WARNING("Admin configured sync root sys path is not an absolute path; ignoring it: {}", path);
    return std::nullopt;
  }
  // With an error code, exists does not throw; a path that cannot be examined counts as missing.
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    return path_utils::get_case_correct_sys_path(path);
  }
  std::filesystem::path as_path(path);
  std::string parent = as_path.parent_path().string();
  if (std::filesystem::exists(parent, error)) {
    // Only the part that exists can be corrected; the last component is kept as the administrator
    // wrote it. If no correction is found, the parent is used unchanged.
    auto corrected_parent = path_utils::get_case_correct_sys_path(parent);
    return join(corrected_parent.value_or(parent), as_path.filename().string());
  }
  QLOG_INFO("Admin configured sync root sys path does not exist: {}", path);
  try {
    // Makes only the parent; the root folder itself is not created here. A failure is logged and
    // the configured path is still returned, so the caller must not take its existence for
    // granted.
    make_private_directories(parent);
  } catch (const os::OSError& failure) {
    QLOG_ERROR("could not create admin parent. Error {}", failure.error_number());
  }
  return path;
}

// Accepts the four values of the enum, 0 to 3. So 2 stays 2, while 4, -1 or a missing value gives
// 0, which shows both kinds of notice.
int WindowsFileManager::eol_admin_setting_from_raw_value(std::optional<std::int64_t> raw_value) {
  if (raw_value && *raw_value >= 0 && *raw_value <= 3) return static_cast<int>(*raw_value);
  return EOLNotificationAdminSetting::SHOW_BOTH_NOTIFICATION_TYPES;
}

// A missing key, a missing value and a value of another type all leave `raw` empty and end in the
// default, so this policy cannot cause a type error as the sync root policy can.
int WindowsFileManager::get_eol_admin_setting_from_system() {
  std::optional<std::int64_t> raw;
  try {
    RegistryValue value = get_registry_key_value_by_key_path_and_value_name(
        vendor_key(), config_string("windows.registry.sync_key.eol_notification_override"));
    if (value.type == os::REG_DWORD && std::holds_alternative<std::uint32_t>(value.data)) {
      // Widened from unsigned 32 bits to signed 64, so 0xFFFFFFFF arrives as 4294967295, not -1,
      // and is out of range.
      raw = std::get<std::uint32_t>(value.data);
    }
  } catch (const os::RegistryKeyNotFoundError&) {
  } catch (const os::RegistryValueNotFoundError&) {
  }
  return eol_admin_setting_from_raw_value(raw);
}

}  // namespace quarn
