// Path helpers the program uses where the Windows build asks the shell about paths.
//
// - `get_case_correct_sys_path`: the path as stored on disk. Each component is matched against its
//   folder's listing: an exact name is kept; otherwise the one entry that equals it without regard
//   to case (what a case-insensitive file system opened) gives its stored case.
// - `convert_to_unextended_path`: the path without the Windows extended-length prefix "\\?\"; a
//   path longer than the system's path limit fails with the environment error of the Windows build.
// - `open_folder`: shows the folder in the user's file browser.
// Stateless; any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {

// The error of a path that cannot be turned into a usable form.
class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace win_path_utils {

// No value (and the warning "File not found when getting case correct sys path: {}") when the path
// does not exist; the path unchanged (and "Access denied when getting case correct sys path: {}")
// when a folder on the way may not be read. Other errors raise `os::OSError`.
std::optional<std::string> get_case_correct_sys_path(const std::string& sys_path);

std::string convert_to_unextended_path(const std::string& sys_path);

void open_folder(const std::string& folder_sys_path);

}  // namespace win_path_utils
}  // namespace quarn
