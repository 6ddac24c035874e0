/*
 * Plays both the watcher and the panel of the StatusNotifierItem protocol over one GDBus
 * connection. Calls coming in reach on_message, a message filter, which hands those for the
 * watcher's path to answer, where registrations are recorded and replies sent. Going out, menu_of
 * and click read the item's "Menu" property through item_text and item_property, then call the
 * menu object at that path. These outgoing calls block the test's thread while GDBus's worker
 * thread can still answer for the watcher; the two threads share registered_ under mutex_.
 */
#include "support/stand_in_notification_area.h"

#include <gio/gio.h>

#include <string_view>

#include "support/test_bus_service.h"

namespace quarn::test_support {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Bounds one blocking call, so an item that hangs makes it fail after 20 seconds; menu_of and
// click make two such calls and may take 40.
constexpr int kCallTimeoutMs = 20000;

// What the watcher says of itself: toolkits read its properties through a proxy that asks first.
constexpr const char* kWatcherXml = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// The watcher's properties: a host is there.
GVariant* watcher_property(std::string_view name, const std::vector<std::string>& items) {
  // The returned value is a floating reference that the container built in answer takes over, so
  // it is not unreferenced there.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const std::string& item : items) g_variant_builder_add(&names, "s", item.c_str());
    return g_variant_builder_end(&names);
  }
  return nullptr;
}

// Walks the tree depth first, a parent before its children: under root 0, item 1 holding item 2,
// followed by item 3, is listed as 1, 2, 3. The root is a mere container, so its id 0 is left out
// while its children are still visited.
void collect(GVariant* layout, std::vector<StandInNotificationArea::MenuItem>& items) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  if (id != 0) {
    StandInNotificationArea::MenuItem item;
    item.id = id;
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) item.label = label;
    // A property that is absent or of another type leaves the MenuItem default, so such an item
    // counts as visible and enabled.
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "visible", "b", &flag)) item.visible = flag;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) item.enabled = flag;
    items.push_back(item);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE("(ia{sv}av)"))) collect(inner, items);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

GDBusMessage* StandInNotificationArea::on_message(GDBusConnection* connection, GDBusMessage* message, int incoming,
                                                  void* self) {
  // Answers to this object's own calls, and calls to other paths, go on as usual.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  if (path == nullptr || std::string_view(path) != kWatcherPath) return message;
  static_cast<StandInNotificationArea*>(self)->answer(connection, message);
  // Null tells GDBus that the message was consumed, which leaves its reference to the filter.
  // Handing the message back instead would let GDBus send a second answer.
  g_object_unref(message);
  return nullptr;
}

// Each path through here ends in one reply or refusal, since on_message takes the call away from
// GDBus's own handling. A registration whose body is not a single string falls through to the
// refusal.
void StandInNotificationArea::answer(GDBusConnection* connection, GDBusMessage* call) {
  const std::string_view member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
  GVariant* arguments = g_dbus_message_get_body(call);
  if (member == "RegisterStatusNotifierItem" && arguments &&
      g_variant_is_of_type(arguments, G_VARIANT_TYPE("(s)"))) {
    const gchar* service = nullptr;
    g_variant_get(arguments, "(&s)", &service);
    // A path alone names an object of the caller.
    std::string name = service;
    // So "/StatusNotifierItem" sent by ":1.5" is recorded as ":1.5", a name later calls can use as
    // their destination.
    if (name.starts_with('/')) name = g_dbus_message_get_sender(call);
    {
      // Recorded before the reply, so a caller that has its answer is already listed; the lock
      // ends before any message is sent.
      std::lock_guard lock(mutex_);
      registered_.push_back(name);
    }
    reply_to(connection, call, nullptr);
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
    return;
  }
  if (member == "Introspect") {
    reply_to(connection, call, g_variant_new("(s)", kWatcherXml));
    return;
  }
  if (member == "RegisterStatusNotifierHost") {
    reply_to(connection, call, nullptr);
    return;
  }
  if ((member == "Get" || member == "GetAll") && arguments) {
    std::vector<std::string> items = registered_items();
    if (member == "Get" && g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ss)"))) {
      const gchar* name = nullptr;
      g_variant_get_child(arguments, 1, "&s", &name);
      if (GVariant* value = watcher_property(name, items)) {
        reply_to(connection, call, g_variant_new("(v)", value));
        return;
      }
    } else if (member == "GetAll") {
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      // These names must stay in step with watcher_property: a null value cannot be packed as "v".
      for (const char* name : {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"}) {
        g_variant_builder_add(&all, "{sv}", name, watcher_property(name, items));
      }
      // Passing the builder for "a{sv}" also ends it, so there is no separate
      // g_variant_builder_end.
      reply_to(connection, call, g_variant_new("(a{sv})", &all));
      return;
    }
  }
  refuse(connection, call, "org.freedesktop.DBus.Error.UnknownMethod");
}

StandInNotificationArea::StandInNotificationArea(const std::string& bus_address)
    : service_(start_test_bus_service(bus_address, kWatcherName, &StandInNotificationArea::on_message, this)) {}

// Stopping in the destructor body comes before the members are destroyed, while the filter may
// still need the mutex and the records.
StandInNotificationArea::~StandInNotificationArea() { stop_test_bus_service(service_); }

std::vector<std::string> StandInNotificationArea::registered_items() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

GVariant* StandInNotificationArea::item_property(const std::string& service, const std::string& name) const {
  if (!service_.connection) return nullptr;
  GError* error = nullptr;
  // A reply of another type than "(v)" counts as an error, like a refusal or a timeout, and ends
  // in null.
  GVariant* answer = g_dbus_connection_call_sync(
      service_.connection, service.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  g_variant_unref(answer);
  return value;
}

std::string StandInNotificationArea::item_text(const std::string& service, const std::string& property) const {
  GVariant* value = item_property(service, property);
  if (!value) return {};
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    // Counting from 0, the title follows the icon name and the image list, so it is child 2.
    GVariant* title = g_variant_get_child_value(value, 2);
    text = g_variant_get_string(title, nullptr);
    g_variant_unref(title);
  }
  g_variant_unref(value);
  return text;
}

std::vector<StandInNotificationArea::MenuItem> StandInNotificationArea::menu_of(const std::string& service) const {
  std::vector<MenuItem> items;
  const std::string path = item_text(service, "Menu");
  // A path that is not empty also proves there is a connection, since item_property gives null
  // without one; the call below relies on that.
  if (path.empty()) return items;
  GError* error = nullptr;
  // Starting at id 0 with depth -1 asks for the whole tree, and the empty name list asks for all
  // properties.
  GVariant* answer = g_dbus_connection_call_sync(
      service_.connection, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return items;
  }
  GVariant* layout = g_variant_get_child_value(answer, 1);
  collect(layout, items);
  g_variant_unref(layout);
  g_variant_unref(answer);
  return items;
}

bool StandInNotificationArea::click(const std::string& service, int id) const {
  const std::string path = item_text(service, "Menu");
  if (path.empty()) return false;
  GError* error = nullptr;
  // No reply type is demanded, so success means that the item answered without an error, not that
  // the action behind the click has finished.
  GVariant* answer = g_dbus_connection_call_sync(
      service_.connection, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

}  // namespace quarn::test_support
