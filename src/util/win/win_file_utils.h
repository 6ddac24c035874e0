// The shell services of the Windows build, over our own platform layers (os/known_folders,
// os/shell): special folders, elevation, version numbers, time stamps, redraw requests.
//
// - Special folders give no value when the folder cannot be named (the Windows folder and the
//   Links folder do not exist here).
// - `run_file_with_admin_privilege` is not supported on this system: it logs so and gives false.
// - `get_version_number` reads the installation's version file ("unknown" for files not listed).
// - `set_timestamps` sets the modification time of an item (or of a link itself); Linux keeps the
//   creation (birth) time itself and offers no way to set it, so that part is left as it is.
// - `refresh_path` / `refresh_all_paths` pass a redraw request to the overlay service's hook.
// Errors of the time-stamp and redraw functions are file-system errors. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "os/os_error.h"
#include "util/fs_errors.h"

namespace quarn {

std::optional<std::string> get_documents_folder_sys_path();
std::optional<std::string> get_local_app_data_folder_sys_path();
std::optional<std::string> get_app_data_folder_sys_path();
std::optional<std::string> get_user_profile_folder_sys_path();
std::optional<std::string> get_windows_folder_sys_path();
std::optional<std::string> get_links_folder_sys_path();

bool run_file_with_admin_privilege(const std::string& file_sys_path, const std::string& command_line_arguments,
                                   std::int64_t timeout_milliseconds);

// "a.b.c.d", or "unknown" when the file has no readable version information.
std::string get_version_number(const std::string& file_sys_path);

// Runs `operation`; a `WindowsError` it raises leaves as the `OSError` with the equivalent error
// number, the Windows code kept.
template <typename Operation>
decltype(auto) convert_win32_errors_to_os_errors(Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const os::WindowsError& error) {
    throw os::os_error_from_windows_error(error);
  }
}

// Times in whole seconds since the epoch (UTC).
void set_timestamps(const std::string& sys_path, std::int64_t content_created_at, std::int64_t content_updated_at);

void refresh_path(const std::string& sys_path);
void refresh_all_paths();

}  // namespace quarn
