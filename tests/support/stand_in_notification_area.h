// For tests: a stand-in notification area on a bus of the test's own, as a desktop panel that speaks
// the StatusNotifierItem protocol is: it takes the watcher's name ("org.kde.StatusNotifierWatcher"),
// says that a host is there, records the items that register with it, and reads and clicks an
// item's menu over "com.canonical.dbusmenu" the way a panel does when the user opens the icon's menu
// and picks an item. Calls to the watcher are answered on GDBus's own worker thread; the records
// are guarded by a mutex. One thread makes, uses and ends the object; ending it closes its
// connection, so its name goes from the bus as a panel's does when it quits.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/test_bus_service.h"

namespace quarn::test_support {

class StandInNotificationArea {
 public:
  struct MenuItem {
    int id = 0;
    std::string label;  // with the protocol's mnemonic marks ("_" before the key)
    bool visible = true;
    bool enabled = true;
  };

  // Connects to the bus at `bus_address` and takes the watcher's name; `started()` says whether it
  // did.
  explicit StandInNotificationArea(const std::string& bus_address);
  ~StandInNotificationArea();
  StandInNotificationArea(const StandInNotificationArea&) = delete;
  StandInNotificationArea& operator=(const StandInNotificationArea&) = delete;

  bool started() const { return service_.owns_name; }

  // The services of the items that have registered so far, in order, as they named themselves.
  std::vector<std::string> registered_items() const;

  // A text property of the item of `service` ("IconName", ...; of "ToolTip" its title); empty
  // when the item does not answer.
  std::string item_text(const std::string& service, const std::string& property) const;

  // The menu of the item of `service` (at the path of its "Menu" property), every level of it in
  // order; empty when the item or its menu does not answer.
  std::vector<MenuItem> menu_of(const std::string& service) const;

  // Reports a click on the menu item `id` of the item of `service`, as a panel does; whether the
  // item took the event.
  bool click(const std::string& service, int id) const;

 private:
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, int incoming, void* self);
  void answer(GDBusConnection* connection, GDBusMessage* call);
  // The value of the item's property `name`; null when the item does not answer. The caller unrefs it.
  GVariant* item_property(const std::string& service, const std::string& name) const;

  mutable std::mutex mutex_;
  std::vector<std::string> registered_;  // guarded by mutex_
  // Last: its filter answers calls from the moment the name is taken, with the members above.
  TestBusService service_;
};

}  // namespace quarn::test_support
