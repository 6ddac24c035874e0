// Balloon alerts without a notification area (Qt's offscreen platform has none, as a stock GNOME
// session has none) go to the desktop's notification service: a fake org.freedesktop.Notifications
// on a private session bus of the test's own receives them, and a click on one (its default action)
// counts as a click on the balloon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/desktop_alert.h"
#include "app/ui/tray_balloon_alert_host.h"
#include "app/ui/ui_test_support.h"
#include "support/private_bus.h"
#include "support/scoped_environment_variable.h"

// After the program's headers: Qt's keyword macros would rewrite them.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>
#include <QVariantMap>

namespace quarn::ui {
namespace {

using testing::process_events_until;

// The notification service: answers Notify with increasing ids and keeps what it was sent. It runs
// on a thread of its own, since the program waits for its answer on the UI thread.
class FakeNotificationService : public QDBusVirtualObject {
 public:
  struct Shown {
    QString app_name;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
  };

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QStringLiteral("Notify") || message.arguments().size() != 8) return false;
    const QList<QVariant> a = message.arguments();
    uint id = 0;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString(), a[5].toStringList(),
                        qdbus_cast<QVariantMap>(a[6])});
      id = static_cast<uint>(shown_.size());
    }
    connection.send(message.createReply(QVariant::fromValue(id)));
    return true;
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

TEST(DesktopNotificationsTest, ABalloonWithoutANotificationAreaIsADesktopNotificationAndItsClickCounts) {
  test_support::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // The program's session bus is the private one (read when Qt first reaches the session bus).
  test_support::ScopedEnvironmentVariable session("DBUS_SESSION_BUS_ADDRESS", bus.address());

  QThread service_thread;
  FakeNotificationService service;
  service.moveToThread(&service_thread);
  service_thread.start();
  QDBusConnection server = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notifications");
  ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
  ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &service));

  UiToolkit& toolkit = testing::qt_test_toolkit();
  std::unique_ptr<MainForm> form = toolkit.create_main_form([] {});
  ASSERT_FALSE(form->tray_icon().is_available());
  int clicks = 0;
  TrayBalloonAlertHost host(*form);
  form->tray_icon().on_balloon_tip_clicked([&] { ++clicks; });

  host.show_desktop_alert(DesktopAlert("File Locked", "Report.pdf is locked on Quarn."), TrayIcon::ToolTipIcon::Warning);
  std::vector<FakeNotificationService::Shown> shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, QStringLiteral("Quarn Sync"));
  EXPECT_EQ(shown[0].icon, QStringLiteral("quarn-sync"));
  EXPECT_EQ(shown[0].summary, QStringLiteral("File Locked"));
  EXPECT_EQ(shown[0].body, QStringLiteral("Report.pdf is locked on Quarn."));
  EXPECT_TRUE(shown[0].actions.contains(QStringLiteral("default")));
  EXPECT_EQ(shown[0].hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("quarn-sync"));

  // Another program's notification clicked, then ours.
  const auto action_invoked = [&](uint id) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    server.send(signal);
  };
  action_invoked(77);
  action_invoked(1);
  EXPECT_TRUE(process_events_until(toolkit, [&] { return clicks >= 1; }));
  EXPECT_EQ(clicks, 1);

  form.reset();
  server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
  service_thread.quit();
  service_thread.wait();
}

}  // namespace
}  // namespace quarn::ui
