/*
 * Shows desktop notifications through the session's notification service and reports clicks on
 * them. A successful notify() stores the id the service returned; the service's signals later
 * arrive at the two slots, which use that set to tell this program's notifications from others. A
 * click runs the callback, and closing removes the id.
 */
#include "app/ui/qt/qt_desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <set>

namespace quarn::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

class DBusDesktopNotifications final : public QObject, public DesktopNotifications {
  Q_OBJECT

 public:
  DBusDesktopNotifications(std::function<void()> on_clicked, std::optional<std::string> bus_address)
      : on_clicked_(std::move(on_clicked)),
        connection_name_(QStringLiteral("quarn-notifications-%1").arg(next_connection_number())),
        connection_(bus_address ? QDBusConnection::connectToBus(QString::fromStdString(*bus_address), connection_name_)
                                : QDBusConnection::sessionBus()) {
    if (connection_.isConnected()) {
      // QDBusConnection takes slots by their text signature, so the SLOT strings must match the
      // declarations below exactly.
      connection_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                          SLOT(action_invoked(uint, QString)));
      connection_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                          SLOT(notification_closed(uint, uint)));
    }
  }
  ~DBusDesktopNotifications() override {
    // The names are equal only for the private connection opened for a given address. The session
    // bus connection is shared with the rest of the process and stays open.
    if (connection_name_ == connection_.name()) QDBusConnection::disconnectFromBus(connection_name_);
  }

  bool notify(const std::string& title, const std::string& text, int timeout_ms, int urgency) override {
    if (!connection_.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quarn-sync"));
    // The service expects a byte here, and a plain int would be sent with another D-Bus type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(urgency)));
    // The 0u is the id to replace: zero asks for a new notification. The action list holds pairs
    // of key and label.
    call << QStringLiteral("Quarn Sync") << 0u << QStringLiteral("quarn-sync") << QString::fromStdString(title)
         << QString::fromStdString(text) << QStringList{kDefaultAction, QStringLiteral("Open")} << hints
         << static_cast<qint32>(timeout_ms);
    // A service that does not answer within a few seconds counts as none (the UI thread waits).
    QDBusReply<uint> reply = connection_.call(call, QDBus::Block, 3000);
    // Covers an error reply, a timeout and a reply of the wrong type.
    if (!reply.isValid()) return false;
    // A blocking call runs no event loop, so the slots cannot run before the id is stored.
    shown_.insert(reply.value());
    return true;
  }

 private Q_SLOTS:
  void action_invoked(uint id, const QString& action) {
    // The service's signals also concern other programs' notifications, whose ids are not in the
    // set.
    if (shown_.count(id) == 0 || action != kDefaultAction) return;
    if (on_clicked_) on_clicked_();
  }
  void notification_closed(uint id, uint /*reason*/) { shown_.erase(id); }

 private:
  static int next_connection_number() {
    static std::atomic<int> number{0};
    return ++number;
  }

  std::function<void()> on_clicked_;
  QString connection_name_;
  QDBusConnection connection_;
  std::set<uint> shown_;  // the notifications of this program still open
};

}  // namespace

std::unique_ptr<DesktopNotifications> make_desktop_notifications(std::function<void()> on_clicked,
                                                                 std::optional<std::string> bus_address) {
  return std::make_unique<DBusDesktopNotifications>(std::move(on_clicked), std::move(bus_address));
}

}  // namespace quarn::ui

#include "qt_desktop_notifications.moc"
