// The check that stands before anything the migration renames or removes in a folder the previous
// generation's files name (its sync folder, its application-data folder). Those files are outside
// input: a stale or crafted user file may name the home folder, a system folder or this client's
// own data, and nothing there may be renamed or cleaned.
//
// A folder passes when it is an absolute path to an existing real folder (not a link), is not the
// file-system root, a system folder, the home folder or one of its ancestors, or one of the
// user's special folders (Documents, Desktop, the application-data folders); neither holds nor lies
// inside this client's application data or its sync folder (compared as resolved paths, so no link
// hides one in the other); and carries the previous generation's marker (the caller's test).
//
// Stateless; any thread. Reads the preference SYNC_DIRECTORY_PATH and the file manager's folders.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

// True when the open folder's path carries the previous generation's marker.
using Gen3FolderMarker = std::function<bool(const std::string& folder_sys_path)>;

// The reason the folder must not be touched, or none when it passes.
std::optional<std::string> gen3_folder_refusal(const std::string& folder_sys_path, const Gen3FolderMarker& has_marker);

// The folders of this client the checks protect: its application-data folders and its sync folder
// (those that can be named now).
std::vector<std::string> protected_client_folders();

// Whether `folder` is `other` or one of them lies inside the other (lexical, on normalised paths).
bool gen3_paths_overlap(const std::string& folder, const std::string& other);

}  // namespace quarn
