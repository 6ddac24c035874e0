/*
 * Answers shell requests by forwarding to the platform layer, except that time stamps are set
 * directly with a system call. The time-stamp and redraw functions nest two converters: the inner
 * one turns Windows errors into OS errors, and the outer one gets the operation's name, with the
 * path where there is one. The folder and version queries use neither converter.
 */
#include "util/win/win_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop_utils/log/log.h"
#include "os/known_folders.h"
#include "os/shell.h"
#include "util/win/win_path_utils.h"

namespace quarn {

std::optional<std::string> get_documents_folder_sys_path() { return os::documents_folder(); }
std::optional<std::string> get_local_app_data_folder_sys_path() { return os::local_app_data_folder(); }
std::optional<std::string> get_app_data_folder_sys_path() { return os::roaming_app_data_folder(); }
std::optional<std::string> get_user_profile_folder_sys_path() { return os::user_profile_folder(); }
std::optional<std::string> get_windows_folder_sys_path() { return os::windows_folder(); }
std::optional<std::string> get_links_folder_sys_path() { return os::links_folder(); }

bool run_file_with_admin_privilege(const std::string& file_sys_path, const std::string& command_line_arguments,
                                   std::int64_t /*timeout_milliseconds*/) {
  QLOG_WARNING("Running {} {} with administrator rights is not supported on this system", file_sys_path,
               command_line_arguments);
  return os::run_elevated(file_sys_path, command_line_arguments);
}

std::string get_version_number(const std::string& file_sys_path) {
  auto version = os::read_version_resource(file_sys_path);
  if (!version) return "unknown";
  return fmt::format("{}.{}.{}.{}", (*version)[0], (*version)[1], (*version)[2], (*version)[3]);
}

void set_timestamps(const std::string& sys_path, std::int64_t /*content_created_at*/, std::int64_t content_updated_at) {
  quarn_convert_os_errors("set_timestamps", sys_path, [&] {
    convert_win32_errors_to_os_errors([&] {
      struct timespec times[2];
      times[0].tv_sec = 0;
      // UTIME_OMIT keeps the access time as it is and makes its tv_sec irrelevant, so the zero
      // above doesn't reset it.
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(content_updated_at);
      times[1].tv_nsec = 0;
      // Without AT_SYMLINK_NOFOLLOW the call would change a link's target instead of the link.
      if (::utimensat(AT_FDCWD, sys_path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        os::raise_last_os_error("Cannot set time stamps", sys_path);
      }
    });
  });
}

void refresh_path(const std::string& sys_path) {
  quarn_convert_os_errors("refresh_path", sys_path, [&] {
    // The path is converted inside the operation, so an EnvironmentError for a too long path
    // starts here; it is no WindowsError and passes the inner converter untouched.
    convert_win32_errors_to_os_errors(
        [&] { os::notify_shell_change({win_path_utils::convert_to_unextended_path(sys_path)}); });
  });
}

void refresh_all_paths() {
  quarn_convert_os_errors("refresh_all_paths", [] { convert_win32_errors_to_os_errors([] { os::notify_shell_change({}); }); });
}

}  // namespace quarn
