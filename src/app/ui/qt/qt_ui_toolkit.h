// The Qt 6 Widgets implementation of the UI port (app/ui/port). This header names no Qt type, so
// that its users compile without Qt's headers; only the files of app/ui/qt include them.
//
// Widgets carry the members' names as their objectName ("StatusButton", "CurrentStatusLabel"). The
// notification-area icon is a QSystemTrayIcon; where the desktop has no notification area
// (`TrayIcon::is_available()` false) the program shows its main window instead.
#pragma once

#include <memory>

#include "app/ui/port/ui_toolkit.h"

namespace quarn::ui {

// Makes the toolkit on the calling thread, which becomes the UI thread: it creates the process's
// QApplication when there is none yet (with a copy of the arguments) and uses the existing one
// otherwise. One toolkit at a time.
std::unique_ptr<UiToolkit> make_qt_ui_toolkit(int argc, char** argv);

}  // namespace quarn::ui
