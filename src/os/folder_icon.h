// A folder's own icon the way Linux file managers read it (Files, Nemo, Caja, Thunar): the GIO file
// metadata attribute "metadata::custom-icon", a URI of the icon file, kept by the desktop's metadata
// store (GVfs) outside the folder; nothing is written into the folder itself.
//
// Stateless; any thread (GIO's metadata calls are thread-safe and synchronous).
#pragma once

#include <optional>
#include <string>

namespace quarn::os {

// Sets the folder's icon to the file at `icon_uri` ("file:///..."), or removes it (no value).
// Returns an empty text on success, else why not: the metadata store is missing (a desktop without
// GVfs) or refused. Never throws.
std::string set_folder_custom_icon(const std::string& folder_sys_path, const std::optional<std::string>& icon_uri);

// The folder's icon URI, or no value when it has none or the metadata store cannot be read.
std::optional<std::string> folder_custom_icon(const std::string& folder_sys_path);

}  // namespace quarn::os
