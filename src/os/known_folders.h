// The user's special folders, as the Windows shell names them, found the Linux way.
//
// - profile: $HOME when absolute, else the home folder of the user's account entry;
// - local application data: $XDG_DATA_HOME when absolute, else ~/.local/share;
// - roaming application data: $XDG_CONFIG_HOME when absolute, else ~/.config;
// - documents: XDG_DOCUMENTS_DIR of the user's "user-dirs.dirs" (in the roaming folder);
// - the Windows folder and the Links folder do not exist here and give no value.
// A relative XDG variable is ignored, as the XDG base-directory rules require. A folder that
// cannot be named gives no value, never a relative path. Stateless; any thread (reads the
// environment, which the program does not change while threads run).
#pragma once

#include <optional>
#include <string>

namespace quarn::os {

std::optional<std::string> user_profile_folder();
std::optional<std::string> local_app_data_folder();
std::optional<std::string> roaming_app_data_folder();
std::optional<std::string> documents_folder();
std::optional<std::string> windows_folder();
std::optional<std::string> links_folder();

// A user directory of "user-dirs.dirs" ("DOCUMENTS", "DESKTOP", ...), with $HOME expanded; no
// value when the file does not name it or names a relative path.
std::optional<std::string> xdg_user_dir(const std::string& name);

}  // namespace quarn::os
