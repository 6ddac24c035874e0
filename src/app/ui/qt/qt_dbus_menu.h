// A menu of the program's exported over "com.canonical.dbusmenu", as a notification area on the bus
// reads a tray icon's menu: the layout of its items (labels, separators, submenus, whether each is
// enabled, visible, checked) and the clicks the area reports, which trigger the item's action once
// the answer is on its way. The menu's changes are announced as one layout update per turn of the
// event loop.
//
// Owned by the tray icon's bus item; the menu may go first (nothing is exported of it then).
// Threads: made, used and destroyed on the UI thread, where the calls are answered.
#pragma once

#include <memory>

class QDBusConnection;
class QMenu;
class QString;

namespace quarn::ui::qt {

class DBusMenuExporter {
 public:
  // Exports `menu` at `path` on `connection`; the object goes from the bus with this one.
  DBusMenuExporter(QMenu* menu, const QDBusConnection& connection, const QString& path);
  ~DBusMenuExporter();
  DBusMenuExporter(const DBusMenuExporter&) = delete;
  DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::ui::qt
