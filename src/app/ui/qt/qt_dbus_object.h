// The plumbing of an object the program exports on a D-Bus connection with Qt DBus: calls handed
// to a function of the owner's, read-only properties answered from a map, and the checks of a
// call's arguments, so that nothing another process sends can make the owner misbehave.
//
// Threads: Qt DBus calls the handler on the thread of the connection's owner (the UI thread here).
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace quarn::ui::qt {

// An object on the bus whose calls go to `handle` (false: no such method, which the caller is
// told) and whose introspection data is `xml`.
class BusObject final : public QDBusVirtualObject {
 public:
  BusObject(QString xml, std::function<bool(const QDBusMessage&, const QDBusConnection&)> handle);
  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  QString xml_;
  std::function<bool(const QDBusMessage&, const QDBusConnection&)> handle_;
};

// Whether the call has at least `count` arguments, answering the caller with an error when not.
bool has_arguments(const QDBusMessage& call, const QDBusConnection& connection, int count);

// Answers a call of "org.freedesktop.DBus.Properties" (Get, GetAll, Set: refused) from the
// properties of `interface`; false for another member.
bool answer_properties(const QDBusMessage& call, const QDBusConnection& connection, const QString& interface,
                       const QVariantMap& properties);

inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace quarn::ui::qt
