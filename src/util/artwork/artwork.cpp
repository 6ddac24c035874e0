#include "util/artwork/artwork.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "log/log.h"
#include "os/file_attributes.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "platform/file_manager/file_manager.h"
#include "util/retryable_file_system_operations.h"

namespace quarn {

namespace {

void write_new_file(const std::string& path, const std::string& contents) {
  // Never through a link, never over a file that appeared meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) os::raise_last_os_error("Cannot create", path);
  try {
    os::write_all(fd, contents, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) os::raise_last_os_error("Cannot write", path);
}

}  // namespace

void WinArtwork::set_root_folder_artwork(const std::string& dir_sys_path, bool enabled, const std::string& icon_name) {
  std::optional<std::string> installation;
  try {
    installation = FileManager::get_directory_sys_path(DirectoryType::SYNC_INSTALLATION_DIRECTORY);
  } catch (const os::OSError& error) {
    QLOG_DEBUG("No folder artwork: the installation folder is not known ({})", error.what());
    return;
  }
  if (!installation) return;
  std::string icon = (std::filesystem::path(*installation) / icon_name).string();
  std::string desktop_ini = (std::filesystem::path(dir_sys_path) / DESKTOP_INI_NAME).string();

  retryable_file_system_operations::remove_if_exists(desktop_ini, false);
  if (enabled) {
    write_new_file(desktop_ini, "[.ShellClassInfo]\r\nIconFile=" + icon + "\r\nIconIndex=0");
    os::set_file_attributes(desktop_ini, os::FILE_ATTRIBUTE_HIDDEN | os::FILE_ATTRIBUTE_SYSTEM);
    os::set_file_attributes(dir_sys_path, os::FILE_ATTRIBUTE_READONLY);
  } else {
    os::set_file_attributes(dir_sys_path, os::FILE_ATTRIBUTE_NORMAL);
  }
}

}  // namespace quarn
