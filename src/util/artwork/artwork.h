// The product's icon on the sync root folder, the way Linux file managers show a folder's own icon:
// the folder's GIO metadata attribute "metadata::custom-icon" names the application icon of the
// installation (share/icons/hicolor/scalable/apps/quarn-sync.svg under the installation folder, or
// beside the running program's bin folder). The desktop's metadata store keeps it; nothing is
// written into the user's folder. A desktop without that store (no GVfs) shows the plain folder.
//
// Earlier versions wrote the Windows folder-settings file "desktop.ini" into the folder and marked
// the folder read-only; such a file is removed when it is the program's own (exactly the three
// lines "[.ShellClassInfo]", "IconFile=<path>.ico", "IconIndex=0" joined by CR LF), and the mark
// goes with it. A file of that name that differs, or a link, is the user's and stays.
// Runs on a background thread (its removal step refuses the main thread).
#pragma once

#include <string>

namespace quarn {

class LinuxArtwork {
 public:
  LinuxArtwork() = delete;

  static constexpr const char* DEFAULT_ICON_NAME = "quarn-sync.svg";
  static constexpr const char* DESKTOP_INI_NAME = "desktop.ini";

  // Removes an earlier version's own "desktop.ini". When enabled gives the folder the installation's
  // icon (nothing when no installation icon is found); else removes the folder's icon. Decoration:
  // a desktop that keeps no folder icons is logged, never an error.
  static void set_root_folder_artwork(const std::string& dir_sys_path, bool enabled,
                                      const std::string& icon_name = DEFAULT_ICON_NAME);
};

using Artwork = LinuxArtwork;

}  // namespace quarn
