// The desktop program's user interface over Qt: the Qt toolkit (made on the calling thread, which
// becomes the UI thread) and the UI manager over the application object. This header names no Qt
// type.
//
//   SyncAppDelegate::main(view_on_quarn, drive_channel, [](SyncApp& app) { return make_qt_desktop_ui(app, handles); });
//
// Threads: made, started and run on the main thread (see DesktopUI).
#pragma once

#include <memory>

#include "app/sync_app_delegate.h"
#include "app/ui/ui_manager_app.h"

namespace quarn::ui {

// Whether the session has a display a window can be shown on (Wayland or X11), or names a Qt
// platform of its own (QT_QPA_PLATFORM).
bool session_has_display();

// The user interface; none when the session has no display (logged: the program runs without a
// window). `open_file_handles`: the drive's open files, asked before a quit in the drive mode.
std::unique_ptr<DesktopUI> make_qt_desktop_ui(SyncApp& sync_app, OpenFileHandlesSource open_file_handles = {});

}  // namespace quarn::ui
