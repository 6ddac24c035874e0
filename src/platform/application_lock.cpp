#include "platform/application_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "conf/configuration.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {

namespace {

std::string errno_description(int error_number, std::string_view path) {
  return fmt::format("[Errno {}] {}: '{}'", error_number, std::strerror(error_number), path);
}

std::mutex g_lock_mutex;
int g_lock_fd = -1;
std::string g_lock_sys_path;
bool g_exit_handler_registered = false;

// Opens and locks the file; false when another process holds it or it cannot be opened.
bool take_lock_file(const std::string& sys_path) {
  // A holder that exits in an orderly way removes the file; when that happens between our open and
  // our lock, the lock we get is on a file nobody else will look at. Then the file is opened again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(sys_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      QLOG_WARNING(
          "Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
          errno_description(errno, sys_path));
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      QLOG_WARNING(
          "Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
          errno_description(EINVAL, sys_path));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error != EWOULDBLOCK) {
        QLOG_WARNING("Could not lock the sync lock file: {}", errno_description(error, sys_path));
      }
      return false;
    }
    struct stat at_path {};
    if (::lstat(sys_path.c_str(), &at_path) == 0 && at_path.st_ino == opened.st_ino &&
        at_path.st_dev == opened.st_dev) {
      g_lock_fd = fd;
      g_lock_sys_path = sys_path;
      return true;
    }
    ::close(fd);
  }
  return false;
}

}  // namespace

std::string get_application_lock_file_sys_path() {
  const std::string name = "." + Configuration::get_shared_instance().get_string("client.app_name") + " running";
  // Beside the data it guards, never in a folder that depends on the session (XDG_RUNTIME_DIR is
  // unset under ssh or cron): every process of the user must meet the same lock.
  const auto app_data = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true);
  return os::join_path(*app_data, name);
}

bool get_application_file_lock() {
  std::string sys_path;
  try {
    sys_path = get_application_lock_file_sys_path();
  } catch (const std::exception& error) {
    QLOG_WARNING("Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
                 error.what());
    return false;
  }
  std::lock_guard guard(g_lock_mutex);
  if (g_lock_fd >= 0) return true;
  if (!take_lock_file(sys_path)) return false;
  if (!g_exit_handler_registered) {
    g_exit_handler_registered = true;
    std::atexit([] { release_application_file_lock(); });
  }
  return true;
}

void release_application_file_lock() {
  std::lock_guard guard(g_lock_mutex);
  if (g_lock_fd < 0) return;
  // Removed while still locked, so that a process waiting for the lock notices the file is gone.
  ::unlink(g_lock_sys_path.c_str());
  ::close(g_lock_fd);
  g_lock_fd = -1;
  g_lock_sys_path.clear();
}

bool mirror_mode_instance_runs() {
  constexpr std::string_view kMirrorProductName = "Quarn Sync";
  std::string sys_path;
  try {
    const auto drive_app_data = FileManager::get_directory_sys_path(DirectoryType::APP_DATA_DIRECTORY, false);
    if (!drive_app_data) return true;
    const std::filesystem::path base = std::filesystem::path(*drive_app_data).parent_path();
    sys_path = (base / kMirrorProductName / fmt::format(".{} running", kMirrorProductName)).string();
  } catch (const std::exception& error) {
    QLOG_WARNING("Cannot tell whether Quarn Sync runs: {}", error.what());
    return true;
  }
  const int fd = ::open(sys_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);  // gives the shared lock up with the file
  return held;
}

}  // namespace quarn
