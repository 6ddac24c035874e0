/*
 * Gives an exported object its common behaviour on the bus: routing calls to the owner's function,
 * and answering argument errors and property requests. The functions share one convention with
 * that owner: whoever sends a reply also reports the call as dealt with, so a caller gets one
 * answer and not two.
 */
#include "app/ui/qt/qt_dbus_object.h"

#include <QDBusError>
#include <QDBusVariant>
#include <QVariant>

#include <utility>

namespace quarn::ui::qt {

BusObject::BusObject(QString xml, std::function<bool(const QDBusMessage&, const QDBusConnection&)> handle)
    : xml_(std::move(xml)), handle_(std::move(handle)) {}

QString BusObject::introspect(const QString& /*path*/) const { return xml_; }

bool BusObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  // Only method calls expect a reply; false tells Qt that other messages were not handled.
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  if (handle_(message, connection)) return true;
  connection.send(message.createErrorReply(
      QDBusError::UnknownMethod, QStringLiteral("No method %1.%2 here").arg(message.interface(), message.member())));
  return true;
}

bool has_arguments(const QDBusMessage& call, const QDBusConnection& connection, int count) {
  // Extra arguments are accepted. On false the error has already been sent, so the caller must
  // return without replying again.
  if (call.arguments().size() >= count) return true;
  connection.send(call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Too few arguments")));
  return false;
}

bool answer_properties(const QDBusMessage& call, const QDBusConnection& connection, const QString& interface,
                       const QVariantMap& properties) {
  if (call.member() == QLatin1String("GetAll")) {
    if (!has_arguments(call, connection, 1)) return true;
    connection.send(call.createReply(
        QVariant::fromValue(call.arguments().at(0).toString() == interface ? properties : QVariantMap())));
    return true;
  }
  if (call.member() == QLatin1String("Get")) {
    if (!has_arguments(call, connection, 2)) return true;
    const QString name = call.arguments().at(1).toString();
    if (call.arguments().at(0).toString() != interface || !properties.contains(name)) {
      connection.send(call.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("No property %1").arg(name)));
    } else {
      // Get returns a variant, so the value is wrapped; in GetAll the map wraps its values itself.
      connection.send(call.createReply(QVariant::fromValue(QDBusVariant(properties.value(name)))));
    }
    return true;
  }
  if (call.member() == QLatin1String("Set")) {
    connection.send(call.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("The properties are read-only")));
    return true;
  }
  return false;
}

}  // namespace quarn::ui::qt
