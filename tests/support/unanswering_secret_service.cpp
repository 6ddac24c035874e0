/*
 * Plays a Secret Service up to the point where a client would touch a secret. The constructor
 * connects, installs on_message as a filter and then requests the bus name; the destructor takes
 * the filter off and closes the connection. on_message keeps incoming method calls away from
 * GDBus's own handling and gives them to answer_the_preliminaries, which replies to a fixed set of
 * them. A call outside that set gets no reply, so its caller waits until its own timeout or
 * cancellation.
 */
#include "support/unanswering_secret_service.h"

#include <gio/gio.h>

#include <string_view>

namespace quarn::test_support {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";

void reply(GDBusConnection* connection, GDBusMessage* call, GVariant* body) {
  GDBusMessage* answer = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(answer, body);
  g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

void refuse(GDBusConnection* connection, GDBusMessage* call, const char* error_name) {
  GDBusMessage* answer = g_dbus_message_new_method_error_literal(call, error_name, "not supported here");
  g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(answer);
}

// The answer to a call before the keyring is used; false for every other call (never answered).
bool answer_the_preliminaries(GDBusConnection* connection, GDBusMessage* call) {
  // Both getters return null when the header is absent, and a string_view must not be built from
  // null.
  const std::string_view member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
  const std::string_view path = g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "";
  GVariant* arguments = g_dbus_message_get_body(call);
  if (member == "GetAll" && path == kServicePath) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const char* collections[] = {kCollectionPath};
    g_variant_builder_add(&properties, "{sv}", "Collections", g_variant_new_objv(collections, 1));
    // g_variant_new consumes the builder's contents, so the builder needs no clearing afterwards.
    reply(connection, call, g_variant_new("(a{sv})", &properties));
    return true;
  }
  if (member == "OpenSession" && arguments) {
    const gchar* algorithm = nullptr;
    // "&s" borrows the text from the message body: nothing to free, but it is valid only while the
    // call lives.
    g_variant_get_child(arguments, 0, "&s", &algorithm);
    // A client that offers another algorithm first gets an error at once instead of silence, so it
    // can ask again with "plain".
    if (std::string_view(algorithm ? algorithm : "") != "plain") {
      refuse(connection, call, "org.freedesktop.DBus.Error.NotSupported");
    } else {
      reply(connection, call,
            g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
    }
    return true;
  }
  if (member == "ReadAlias") {
    reply(connection, call, g_variant_new("(o)", kCollectionPath));
    return true;
  }
  // The property asked for is not looked at: a Get on this path is told false, which for "Locked"
  // means unlocked.
  if (member == "Get" && path == kCollectionPath) {
    reply(connection, call, g_variant_new("(v)", g_variant_new_boolean(FALSE)));
    return true;
  }
  return false;
}

// A GDBus filter owns the message it is given: it either returns it to pass it on, or unrefs it
// and returns null to swallow it. Outgoing messages and replies must pass, or the constructor's
// RequestName call would never see its answer.
GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  answer_the_preliminaries(connection, message);
  // Answered or left without an answer for ever: either way no one else handles it.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

UnansweringSecretService::UnansweringSecretService(const std::string& bus_address) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    g_clear_error(&error);
    return;
  }
  // Installed before the name is taken, so that the first client call already meets the filter.
  filter_id_ = g_dbus_connection_add_filter(connection_, &on_message, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!owned) {
    g_clear_error(&error);
    // started_ stays false, but the connection is kept for the destructor to close.
    return;
  }
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  started_ = result == 1u;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

UnansweringSecretService::~UnansweringSecretService() {
  if (!connection_) return;
  if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_, filter_id_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

}  // namespace quarn::test_support
