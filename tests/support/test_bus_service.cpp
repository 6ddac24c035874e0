/*
 * Gives a test its own D-Bus peer. start_test_bus_service fills a TestBusService step by step and
 * returns early when a step fails, so the fields tell the caller how far it got. The filter it
 * installs sees the messages and can answer calls through reply_to or refuse. The struct has no
 * destructor: whoever holds it has to pass it to stop_test_bus_service.
 */
#include "support/test_bus_service.h"

namespace quarn::test_support {

TestBusService start_test_bus_service(const std::string& bus_address, const char* name,
                                      GDBusMessageFilterFunction filter, void* data) {
  TestBusService service;
  GError* error = nullptr;
  service.connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!service.connection) {
    g_clear_error(&error);
    return service;
  }
  // The filter goes in before the name is requested, so that no call sent to the name can arrive
  // while nothing handles it.
  service.filter_id = g_dbus_connection_add_filter(service.connection, filter, data, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      service.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  // The connection and filter stay in the returned struct here, so it still needs stopping.
  if (!owned) {
    g_clear_error(&error);
    return service;
  }
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  // If another peer holds the name, the no-queue flag makes the bus answer 3, and owns_name stays
  // false.
  service.owns_name = result == 1u;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  return service;
}

void stop_test_bus_service(TestBusService& service) {
  if (!service.connection) return;
  if (service.filter_id != 0) g_dbus_connection_remove_filter(service.connection, service.filter_id);
  g_dbus_connection_close_sync(service.connection, nullptr, nullptr);
  g_object_unref(service.connection);
  // Back to the defaults, so a second stop returns at the null check.
  service = TestBusService{};
}

void reply_to(GDBusConnection* connection, GDBusMessage* call, GVariant* body) {
  GDBusMessage* answer = g_dbus_message_new_method_reply(call);
  // A floating body is taken over by the message, so the caller does not unref it.
  if (body) g_dbus_message_set_body(answer, body);
  g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

void refuse(GDBusConnection* connection, GDBusMessage* call, const char* error_name) {
  GDBusMessage* answer = g_dbus_message_new_method_error_literal(call, error_name, "not supported here");
  g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

}  // namespace quarn::test_support
