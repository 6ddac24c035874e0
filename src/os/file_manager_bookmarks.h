// The file managers' bookmarks of the user: the side-pane entries that GTK file managers (Files,
// Nemo, Caja, Thunar) and the file dialogs read from "gtk-3.0/bookmarks" in the user's
// configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config). This is where a folder
// gets its entry in the navigation pane and its shortcut on Linux.
//
// The file holds one bookmark a line: a "file://" URI with its path percent-encoded, optionally a
// blank and a label. Lines this module does not write are kept as they are, in their order. The
// file is replaced whole through a temporary file, fsync and rename; a symbolic link at its place
// (a dotfile manager's) is never replaced or followed: the operation fails with `OSError` instead,
// so the user's own file is left alone.
//
// Stateless; any thread. Two writers at once may lose one change (the last rename wins); the
// program changes the file from one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::os {

// The bookmarks file, or no value when the user's configuration folder cannot be named.
std::optional<std::filesystem::path> file_manager_bookmarks_file();

// "file:///home/ann/Quarn%20Sync" for "/home/ann/Quarn Sync". The path must be absolute.
std::string file_uri_from_path(std::string_view sys_path);
// The path of a "file://" URI (percent-escapes decoded); no value for any other text.
std::optional<std::string> path_from_file_uri(std::string_view uri);

// Adds a bookmark of the folder with the label, at the end, unless a bookmark of that folder is
// already there (whatever its label or its spelling of the URI). Returns whether it added one.
// Throws `OSError` when the file cannot be read or written.
bool add_file_manager_bookmark(const std::string& folder_sys_path, std::string_view label);

// Removes every bookmark of the folder; returns whether there was one. A missing file has none.
// Throws `OSError` as above.
bool remove_file_manager_bookmark(const std::string& folder_sys_path);

}  // namespace quarn::os
