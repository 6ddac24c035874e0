/*
 * Subscribes to logind's shutdown signal over D-Bus and turns it into a single call of the
 * callback given to watch_session_end. The constructor picks the bus and connects the slot by
 * name; after that Qt delivers the signal through the event loop of the thread that made the
 * object. If the bus is out of reach or the subscription is refused, the watcher still exists, but
 * is_watching() is false and the callback never runs. The destructor takes the subscription back.
 */
#include "app/ui/qt/qt_session_end_watcher.h"

#include <atomic>

#include "app/ui/ui_entry.h"
#include "log/log.h"

// After the program's headers: Qt's keyword macros ("emit", "slots") would rewrite them.
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>

namespace quarn::ui {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSignal = "PrepareForShutdown";

class QtSessionEndWatcher final : public QObject, public SessionEndWatcher {
  Q_OBJECT

 public:
  // The members are initialised in the order they are declared, so connection_name_ is ready when
  // connectToBus needs it. The object's own address in the name keeps two living watchers from
  // sharing one private connection.
  QtSessionEndWatcher(std::function<void()> on_session_end, const std::optional<std::string>& bus_address)
      : on_session_end_(std::move(on_session_end)),
        connection_name_(QStringLiteral("quarn-session-end-%1").arg(reinterpret_cast<quintptr>(this))),
        connection_(bus_address ? QDBusConnection::connectToBus(QString::fromStdString(*bus_address), connection_name_)
                                : QDBusConnection::systemBus()) {
    if (!connection_.isConnected()) {
      QLOG_WARNING("The system bus cannot be reached ({}): the end of the session is not watched",
                   connection_.lastError().message().toStdString());
      return;
    }
    // SLOT() names the slot as text, so a changed name or parameter list still compiles and shows
    // up only as false here. The bool has to match the signal's argument.
    watching_ = connection_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                    QString::fromLatin1(kInterface), QString::fromLatin1(kSignal), this,
                                    SLOT(prepare_for_shutdown(bool)));
    if (!watching_) QLOG_WARNING("The end of the session cannot be watched on the bus");
  }

  ~QtSessionEndWatcher() override {
    if (watching_) {
      connection_.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                             QString::fromLatin1(kSignal), this, SLOT(prepare_for_shutdown(bool)));
    }
    // The names are equal only for a connection made from bus_address. The shared system bus
    // connection has Qt's own name and stays open for its other users in the process.
    if (connection_name_ == connection_.name()) QDBusConnection::disconnectFromBus(connection_name_);
  }

  bool is_watching() const override { return watching_; }

 public Q_SLOTS:
  // The test of start comes first, so a false value leaves ended_ alone: after false, true, true
  // the callback has run once, on the first true.
  void prepare_for_shutdown(bool start) {
    run_ui_entry("SessionEndWatcher.prepare_for_shutdown", [&] {
      // false comes when a shutdown was called off: nothing to do.
      if (!start || ended_.exchange(true)) return;
      QLOG_INFO("The system prepares for shutdown");
      if (on_session_end_) on_session_end_();
    });
  }

 private:
  std::function<void()> on_session_end_;
  QString connection_name_;
  QDBusConnection connection_;
  bool watching_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::unique_ptr<SessionEndWatcher> watch_session_end(std::function<void()> on_session_end,
                                                     std::optional<std::string> bus_address) {
  return std::make_unique<QtSessionEndWatcher>(std::move(on_session_end), bus_address);
}

}  // namespace quarn::ui

#include "qt_session_end_watcher.moc"
