// The tray icon in a D-Bus notification area (the StatusNotifierItem protocol, a watcher named
// "org.kde.StatusNotifierWatcher" on the session bus: what KDE, GNOME's AppIndicator extension and
// most panels speak) that starts after the program's QSystemTrayIcon was made. Qt picks its D-Bus
// tray or the X11 one once per process, when the first icon is made, and never looks again; this
// item watches the bus for the watcher and registers an icon of its own each time one appears
// (again after a watcher went and came back), with the icon's menu exported over
// "com.canonical.dbusmenu" so that the panel shows it and reports clicks on its items.
//
// Owned by the tray icon, which keeps the menu alive as long as this item. Threads: made, used and
// destroyed on the UI thread; the handlers run there. A watcher that does not answer never holds
// the UI thread: every call to it is asynchronous.
#pragma once

#include <functional>
#include <memory>

class QIcon;
class QMenu;
class QString;

namespace quarn::ui::qt {

class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void()> activate;            // a click on the icon
    std::function<void()> secondary_activate;  // a middle click
    std::function<void(bool)> registered;      // the watcher took the icon (true) or went (false)
  };

  // Whether Qt's own tray icons speak D-Bus in this process: there was a watcher, with a host, when
  // the first of them was made. Call before making a QSystemTrayIcon, as Qt decides on the first.
  static bool qt_tray_speaks_dbus();

  StatusNotifierItem(QMenu* menu, Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Whether a watcher has the icon now.
  bool registered() const;
  void set_icon(const QIcon& icon, const QString& theme_name);
  void set_tool_tip(const QString& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::ui::qt
