/*
 * Puts the installation's icon on a folder through the desktop's metadata, or takes it off. Each
 * call first clears away a leftover settings file, whether the icon is enabled or not, and deletes
 * it only if its content matches exactly. It then looks for the icon file and passes its URI on,
 * or no value to remove the icon.
 */
#include "util/artwork/artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "os/file_attributes.h"
#include "platform/file_attributes.h"
#include "os/file_manager_bookmarks.h"
#include "os/folder_icon.h"
#include "os/os_error.h"
#include "platform/file_manager/file_manager.h"
#include "util/retryable_file_system_operations.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIconFolder = "share/icons/hicolor/scalable/apps";

// Where the installation keeps the icon: under the installation folder, else beside the running
// program's bin folder; the first that exists.
std::optional<std::string> installed_icon(const std::string& icon_name) {
  std::vector<fs::path> candidates;
  try {
    if (auto installation = FileManager::get_directory_sys_path(DirectoryType::SYNC_INSTALLATION_DIRECTORY)) {
      candidates.push_back(fs::path(*installation) / kIconFolder / icon_name);
    }
  } catch (const os::OSError& error) {
    QLOG_DEBUG("The installation folder is not known ({})", error.what());
  }
  // The error-code overloads do not throw; a failed link read gives an empty path, which skips
  // this candidate.
  std::error_code ignored;
  const fs::path program = fs::read_symlink("/proc/self/exe", ignored);
  // For "/opt/app/bin/prog" the two parent steps give "/opt/app", and the icon folder is appended
  // to that.
  if (!program.empty()) candidates.push_back(program.parent_path().parent_path() / kIconFolder / icon_name);
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ignored)) return candidate.string();
  }
  return std::nullopt;
}

// The whole file when it is a small regular file (never through a link), else no value.
std::optional<std::string> read_small_file(const std::string& path) {
  constexpr std::size_t kLimit = 4096;
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, before fstat can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> contents;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) <= kLimit) {
    // The extra byte exposes a file that grew after fstat: a read of 4097 bytes is over the limit
    // and yields no value, not a cut-off text.
    std::array<char, kLimit + 1> buffer{};
    ssize_t length = ::read(fd, buffer.data(), buffer.size());
    if (length >= 0 && static_cast<std::size_t>(length) <= kLimit) contents = std::string(buffer.data(), length);
  }
  ::close(fd);
  return contents;
}

// Whether the text is the folder-settings file an earlier version wrote.
bool is_own_desktop_ini(std::string_view text) {
  constexpr std::string_view kHead = "[.ShellClassInfo]\r\nIconFile=";
  constexpr std::string_view kTail = ".ico\r\nIconIndex=0";
  // The length check also keeps the subtraction below from wrapping round.
  if (!text.starts_with(kHead) || !text.ends_with(kTail) || text.size() < kHead.size() + kTail.size()) return false;
  const std::string_view icon = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  // A line break inside the icon path means additional lines, so the file is not the program's
  // own.
  return icon.find_first_of("\r\n") == std::string_view::npos;
}

void remove_own_desktop_ini(const std::string& dir_sys_path) {
  const std::string desktop_ini = (fs::path(dir_sys_path) / LinuxArtwork::DESKTOP_INI_NAME).string();
  std::optional<std::string> text = read_small_file(desktop_ini);
  if (!text || !is_own_desktop_ini(*text)) return;
  retryable_file_system_operations::remove_if_exists(desktop_ini, false);
  // Reached only after a match, so a folder without such a file keeps its attributes.
  set_file_attributes(dir_sys_path, os::FILE_ATTRIBUTE_NORMAL);
  QLOG_INFO("Removed the Windows folder-settings file an earlier version left in {}", dir_sys_path);
}

}  // namespace

void LinuxArtwork::set_root_folder_artwork(const std::string& dir_sys_path, bool enabled, const std::string& icon_name) {
  remove_own_desktop_ini(dir_sys_path);
  std::optional<std::string> icon_uri;
  if (enabled) {
    std::optional<std::string> icon = installed_icon(icon_name);
    if (!icon) {
      QLOG_DEBUG("No folder artwork: the installation has no {}", icon_name);
      // Leaves any icon set earlier in place.
      return;
    }
    icon_uri = os::file_uri_from_path(*icon);
  }
  // An empty string means success; otherwise it holds the reason.
  if (std::string why_not = os::set_folder_custom_icon(dir_sys_path, icon_uri); !why_not.empty()) {
    QLOG_INFO("The desktop keeps no icon for {}: {}", dir_sys_path, why_not);
  }
}

}  // namespace quarn
