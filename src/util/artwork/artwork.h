// The product's icon on the sync root folder, the way Explorer shows a folder's own icon: the
// folder-settings file "desktop.ini" inside the folder names the icon file of the installation,
// and the folder carries the read-only mark that makes Explorer read it.
//
// "desktop.ini" holds exactly three lines joined by CR LF, without a line break after the last:
// "[.ShellClassInfo]", "IconFile=" and the icon's full path, "IconIndex=0"; it is written in UTF-8
// and carries the hidden and system attributes. The file is ignored by sync (a system item).
// Runs on a background thread (its removal step refuses the main thread).
#pragma once

#include <string>

namespace quarn {

class WinArtwork {
 public:
  WinArtwork() = delete;

  static constexpr const char* DEFAULT_ICON_NAME = "WindowsFolder.ico";
  static constexpr const char* DESKTOP_INI_NAME = "desktop.ini";

  // Does nothing when the installation folder cannot be determined. Otherwise removes the folder's
  // "desktop.ini"; when enabled writes a new one and marks the folder read-only, else gives the
  // folder the normal attributes.
  static void set_root_folder_artwork(const std::string& dir_sys_path, bool enabled,
                                      const std::string& icon_name = DEFAULT_ICON_NAME);
};

using Artwork = WinArtwork;

}  // namespace quarn
