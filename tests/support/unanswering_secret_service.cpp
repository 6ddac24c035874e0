#include "support/unanswering_secret_service.h"

#include <gio/gio.h>

#include <string_view>

#include "support/test_bus_service.h"

namespace quarn::test_support {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";

// The answer to a call before the keyring is used; false for every other call (never answered).
bool answer_the_preliminaries(GDBusConnection* connection, GDBusMessage* call) {
  const std::string_view member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
  const std::string_view path = g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "";
  GVariant* arguments = g_dbus_message_get_body(call);
  if (member == "GetAll" && path == kServicePath) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const char* collections[] = {kCollectionPath};
    g_variant_builder_add(&properties, "{sv}", "Collections", g_variant_new_objv(collections, 1));
    reply_to(connection, call, g_variant_new("(a{sv})", &properties));
    return true;
  }
  if (member == "OpenSession" && arguments) {
    const gchar* algorithm = nullptr;
    g_variant_get_child(arguments, 0, "&s", &algorithm);
    if (std::string_view(algorithm ? algorithm : "") != "plain") {
      refuse(connection, call, "org.freedesktop.DBus.Error.NotSupported");
    } else {
      reply_to(connection, call,
            g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
    }
    return true;
  }
  if (member == "ReadAlias") {
    reply_to(connection, call, g_variant_new("(o)", kCollectionPath));
    return true;
  }
  if (member == "Get" && path == kCollectionPath) {
    reply_to(connection, call, g_variant_new("(v)", g_variant_new_boolean(FALSE)));
    return true;
  }
  return false;
}

GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  answer_the_preliminaries(connection, message);
  // Answered or left without an answer for ever: either way no one else handles it.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

UnansweringSecretService::UnansweringSecretService(const std::string& bus_address)
    : service_(start_test_bus_service(bus_address, "org.freedesktop.secrets", &on_message, nullptr)) {}

UnansweringSecretService::~UnansweringSecretService() { stop_test_bus_service(service_); }

}  // namespace quarn::test_support
