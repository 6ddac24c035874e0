/*
 * Corrects the letter case of a path by walking it from its root and looking up each name in the
 * listing of the folder corrected so far. Existence is tested once, before the walk. The other
 * helpers strip a prefix and forward to the shell layer.
 */
#include "util/win/win_path_utils.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/os_error.h"
#include "os/shell.h"

namespace quarn::win_path_utils {

namespace {

// The stored name of `name` in `folder`: itself when listed exactly, else the one entry equal to it
// without regard to case. Throws OSError when the folder cannot be listed.
std::optional<std::string> stored_name(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) os::raise_last_os_error("Cannot list folder", folder);
  std::optional<std::string> match;
  bool exact = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view listed(entry->d_name);
    if (listed == name) {
      exact = true;
      break;
    }
    // The scan goes on after a case-blind match, since an exact entry may still follow and takes
    // precedence.
    if (!match && equal_ignoring_ascii_case(listed, name)) match = std::string(listed);
  }
  ::closedir(dir);
  if (exact) return name;
  return match;
}

}  // namespace

std::optional<std::string> get_case_correct_sys_path(const std::string& sys_path) {
  std::filesystem::path path = std::filesystem::path(sys_path).lexically_normal();
  struct stat st {};
  // lstat doesn't follow a final link, so a dangling link still counts as existing.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      QLOG_WARNING("File not found when getting case correct sys path: {}", sys_path);
      return std::nullopt;
    }
    if (errno == EACCES) {
      QLOG_WARNING("Access denied when getting case correct sys path: {}", sys_path);
      return sys_path;
    }
    os::raise_last_os_error("Cannot examine path", sys_path);
  }
  std::filesystem::path corrected = path.root_path();
  for (const auto& component : path.relative_path()) {
    std::string name = component.string();
    if (name.empty()) continue;  // a trailing separator
    // After normalising, these remain only in relative paths, such as "../a"; they have no stored
    // case to look up.
    if (name == "." || name == "..") {
      corrected /= component;
      continue;
    }
    std::optional<std::string> stored;
    try {
      stored = stored_name(corrected.empty() ? "." : corrected.string(), name);
    } catch (const os::OSError& error) {
      if (error.error_number() != EACCES) throw;
      QLOG_WARNING("Access denied when getting case correct sys path: {}", sys_path);
      // A folder may allow passage but not listing, so lstat can succeed and this still fail; the
      // input is returned whole, not half corrected.
      return sys_path;
    }
    // The given name stays when nothing matches, for instance if the entry vanished after the
    // lstat.
    corrected /= stored.value_or(name);
  }
  return corrected.string();
}

std::string convert_to_unextended_path(const std::string& sys_path) {
  std::string path = sys_path.rfind("\\\\?\\", 0) == 0 ? sys_path.substr(4) : sys_path;
  // PATH_MAX counts the terminating null, so a path of PATH_MAX - 1 bytes, measured without the
  // prefix, is the longest accepted.
  if (path.size() >= PATH_MAX) {
    throw EnvironmentError(fmt::format(
        "Unable to convert extended path to unextended path because path is too long. Path : {0}", sys_path));
  }
  return path;
}

void open_folder(const std::string& folder_sys_path) { os::open_folder(folder_sys_path); }

}  // namespace quarn::win_path_utils
