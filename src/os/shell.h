// The shell services the program asks of Windows Explorer, the Linux way.
//
// - Opening a folder in the file browser: "xdg-open" with the folder as its one argument (an
//   argument vector, never a shell); the child is reaped in the background. Opening a file with its
//   default program is the same call.
// - Showing an item in the file browser, selected in the folder that holds it: the desktop's file
//   manager service (org.freedesktop.FileManager1.ShowItems, through "gdbus" with an argument
//   vector; the item travels as a percent-encoded file URI); when no file manager answers, the
//   folder that holds the item is opened instead.
// - Running a program with administrator rights: not supported here; the caller says so.
// - Version resources: a binary of our installation has no version resource of its own; its
//   version is listed in the installation's version file "version-info.txt" beside it, one line
//   per binary: the file name, blanks, the version ("4.0.12.0"). Lines starting with "#" are
//   comments. A file not listed there has no version.
// - Redraw requests for an item or for everything go to a hook that the overlay service installs;
//   without a hook they are dropped. The hook runs on the requesting thread, without any lock of
//   this module held. The hook may come with a check of whether anyone receives its redraws (the
//   service has a subscribed extension), so that requesters can skip the work of making them.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::os {

// Starts `program` (looked up in PATH) on the folder; throws `std::system_error` when it cannot
// be started.
void open_folder(const std::string& folder_sys_path, const std::string& program = "xdg-open");

// Opens a file or folder with the desktop's default program ("xdg-open" with the path as its one
// argument); throws `std::system_error` when the opener cannot be started. An absolute path is
// required (std::invalid_argument otherwise), so that the path can never be read as an option.
void open_path(const std::string& sys_path);

// How an item was shown: by the file manager, or else in its folder, opened instead.
struct ShowItemResult {
  bool by_file_manager = false;
  // Why the file manager could not even be asked (it could not be started); empty when it was
  // asked and did not show the item.
  std::string cannot_ask;
};

// Shows the item (an absolute path) selected in its folder: the file manager service when one
// answers within a few seconds, else `open_folder` on the folder that holds it (whose failure to
// start throws `std::system_error`).
ShowItemResult show_item_in_folder(const std::string& item_sys_path);

// "file://" followed by the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
std::string file_uri(const std::string& absolute_sys_path);

// Always false here: there is no elevation prompt to show (the caller tells the user or the log).
bool run_elevated(const std::string& file_sys_path, const std::string& command_line_arguments);

inline constexpr const char* kVersionFileName = "version-info.txt";

// The four numbers of a binary's version, from the version file beside it.
std::optional<std::array<std::uint16_t, 4>> read_version_resource(const std::string& file_sys_path);

// A request to redraw one item (`path` set) or every item (`path` empty).
struct ShellChange {
  std::string path;
};
using ShellChangeHook = std::function<void(const ShellChange&)>;
using ShellChangeListened = std::function<bool()>;

// Installs the hook (an empty function removes it) with its check of whether anyone receives the
// redraws (none: always); returns the previous hook.
ShellChangeHook set_shell_change_hook(ShellChangeHook hook, ShellChangeListened listened = {});
// Passes the request to the hook; false when no hook is installed.
bool notify_shell_change(const ShellChange& change);
// Whether a redraw request would reach anyone: a hook is installed and its check says so. The check
// runs on the asking thread, without any lock of this module held.
bool shell_change_listened();

}  // namespace quarn::os
