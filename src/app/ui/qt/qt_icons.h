// The program's own icons, taken from the desktop's icon theme: the installation puts the
// application icon and the status icons of the tray and the window into the hicolor theme
// (share/icons/hicolor/scalable/{apps,status}), so a user's icon theme may draw its own. Where no
// theme has them (a build that was not installed) they are read from the share/icons folder beside
// or above the executable, and failing that a disc in the status's colour is drawn.
//
// UI thread only (QIcon).
#pragma once

#include <QIcon>
#include <QString>

#include <string>

namespace quarn::ui {

// The theme's name of a tray frame: "toolbar_synced" is "quarn-sync-toolbar-synced", the drive
// mode's "qfd_toolbar_alert" is "quarn-sync-qfd-toolbar-alert".
QString status_icon_theme_name(const std::string& frame);

// The frame's icon from the theme, or the drawn disc where no theme has it.
QIcon status_icon(const std::string& frame);

// The application's icon ("quarn-sync"), the window's and the desktop entry's.
QIcon application_icon();

// Adds the share/icons folders beside and above the executable to the places Qt looks for icons
// that no theme has, and names hicolor as the theme where the platform names none; after the
// application object exists.
void add_program_icon_paths();

}  // namespace quarn::ui
