// The watch on the end of the desktop session over a real D-Bus daemon of the test's own (a private
// bus in place of the system bus): logind's PrepareForShutdown(true) calls the handler once, on the
// UI thread; PrepareForShutdown(false) (a shutdown called off), the same signal from another
// sender, and an unreachable bus call nothing.
#include "app/ui/qt/qt_session_end_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/private_bus.h"
#include "app/ui/ui_test_support.h"

// After the program's headers: Qt's keyword macros would rewrite them.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace quarn::ui {
namespace {

using testing::process_events_until;

using test_support::PrivateBus;

// A client of the bus that sends the signal as logind does (owning logind's name when asked).
class FakeLogind {
 public:
  FakeLogind(const std::string& address, const QString& name, bool own_logind_name)
      : name_(name), connection_(QDBusConnection::connectToBus(QString::fromStdString(address), name)) {
    if (own_logind_name) connection_.registerService(QStringLiteral("org.freedesktop.login1"));
  }
  ~FakeLogind() { QDBusConnection::disconnectFromBus(name_); }
  bool connected() const { return connection_.isConnected(); }
  void prepare_for_shutdown(bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForShutdown"));
    signal << start;
    connection_.send(signal);
    connection_.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus.Peer"),
                                                    QStringLiteral("Ping")));  // flushes the send
  }

 private:
  QString name_;
  QDBusConnection connection_;
};

TEST(SessionEndWatcherTest, PrepareForShutdownFromLogindEndsTheSessionOnceOnTheUiThread) {
  UiToolkit& toolkit = testing::qt_test_toolkit();
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::atomic<int> ends{0};
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::atomic<bool> on_ui_thread{true};
  auto watcher = watch_session_end(
      [&] {
        on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui_thread;
        ++ends;
      },
      bus.address());
  ASSERT_TRUE(watcher->is_watching());

  // Another program's signal of the same name is not logind's.
  FakeLogind impostor(bus.address(), QStringLiteral("impostor"), false);
  ASSERT_TRUE(impostor.connected());
  impostor.prepare_for_shutdown(true);
  FakeLogind logind(bus.address(), QStringLiteral("logind"), true);
  ASSERT_TRUE(logind.connected());
  logind.prepare_for_shutdown(false);
  process_events_until(toolkit, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ends.load(), 0);

  logind.prepare_for_shutdown(true);
  ASSERT_TRUE(process_events_until(toolkit, [&] { return ends.load() == 1; }));
  logind.prepare_for_shutdown(true);
  process_events_until(toolkit, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ends.load(), 1);
  EXPECT_TRUE(on_ui_thread.load());
}

TEST(SessionEndWatcherTest, AnUnreachableBusIsNotWatchedAndFailsNothing) {
  testing::qt_test_toolkit();
  auto watcher = watch_session_end([] { FAIL() << "no session end without a bus"; },
                                   "unix:path=/nonexistent/quarn-test-bus");
  EXPECT_FALSE(watcher->is_watching());
}

}  // namespace
}  // namespace quarn::ui
