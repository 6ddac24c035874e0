/*
 * Puts a tray icon on the session bus as a StatusNotifierItem and keeps it registered while
 * watchers come and go. Impl opens a bus connection of its own, publishes the item and its menu
 * there, and then asks the watcher to take the item; a change of the watcher's owner starts this
 * again or marks the icon as gone. Panels read the state through the properties and are told of
 * changes by signals. Their clicks come back as method calls, which are answered first and passed
 * to the handlers from the event loop.
 */
#include "app/ui/qt/qt_status_notifier_item.h"

#include <atomic>
#include <utility>

#include "log/log.h"

// After the program's headers: Qt's keyword macros ("emit", "slots") would rewrite them.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <QtEndian>

#include "app/ui/qt/qt_dbus_menu.h"
#include "app/ui/qt/qt_dbus_object.h"

namespace quarn::ui::qt::sni {

// One image of an icon: its size and its pixels as ARGB32 in network byte order, "(iiay)".
struct Pixmap {
  int width = 0;
  int height = 0;
  // Rows follow each other without padding, four bytes a pixel, so the length is width * height *
  // 4.
  QByteArray argb;
};

// The item's tool tip, "(sa(iiay)ss)".
struct ToolTip {
  QString icon_name;
  QList<Pixmap> icon_pixmaps;
  QString title;
  QString text;
};

}  // namespace quarn::ui::qt::sni

// The macro has to stand outside any namespace and before the first QVariant::fromValue of these
// types.
Q_DECLARE_METATYPE(quarn::ui::qt::sni::Pixmap)
Q_DECLARE_METATYPE(quarn::ui::qt::sni::ToolTip)

namespace quarn::ui::qt::sni {

// The order of the fields is the wire format: two ints and a byte array inside a structure give
// "(iiay)". The operators live in the namespace of their types so that Qt's templates find them by
// argument-dependent lookup.
QDBusArgument& operator<<(QDBusArgument& argument, const Pixmap& pixmap) {
  argument.beginStructure();
  argument << pixmap.width << pixmap.height << pixmap.argb;
  argument.endStructure();
  return argument;
}
// qDBusRegisterMetaType needs both directions, so the reading operator must exist although the
// item itself sends pixmaps. It has to read in the order of the writing one.
const QDBusArgument& operator>>(const QDBusArgument& argument, Pixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.argb;
  argument.endStructure();
  return argument;
}

// Writes the pixmaps as a nested array, which relies on Pixmap being registered too. Moving a
// field changes the signature that panels expect.
QDBusArgument& operator<<(QDBusArgument& argument, const ToolTip& tip) {
  argument.beginStructure();
  argument << tip.icon_name << tip.icon_pixmaps << tip.title << tip.text;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ToolTip& tip) {
  argument.beginStructure();
  argument >> tip.icon_name >> tip.icon_pixmaps >> tip.title >> tip.text;
  argument.endStructure();
  return argument;
}

}  // namespace quarn::ui::qt::sni

namespace quarn::ui::qt {

namespace {

using sni::Pixmap;
using sni::ToolTip;

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");

// Has to run before a property holding one of these types is sent, as QtDBus cannot write a type
// it does not know. The static makes repeated calls, one for each item, harmless.
void register_types() {
  static const bool registered = [] {
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<QList<Pixmap>>();
    qDBusRegisterMetaType<ToolTip>();
    return true;
  }();
  (void)registered;
}

// The icon's images at the sizes panels draw, for hosts that do not look the name up in a theme.
QList<Pixmap> pixmaps_of(const QIcon& icon) {
  QList<Pixmap> pixmaps;
  if (icon.isNull()) return pixmaps;
  // An icon may give an image of another size than the one asked for, so the width and height sent
  // below come from the image itself.
  for (const int size : {16, 22, 32, 48}) {
    // Format_ARGB32 stores each pixel as one QRgb with alpha that is not premultiplied, which the
    // loop below relies on when it reads the rows.
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    Pixmap pixmap{image.width(), image.height(), QByteArray()};
    // A 22 by 22 image takes 22 * 22 * 4 = 1936 bytes. The loops write exactly that many through
    // out, which moves on by 4 for each pixel.
    pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      // Big-endian order puts alpha first on any machine: the pixel 0x80102030 becomes the bytes
      // 80 10 20 30.
      for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian<quint32>(row[x], out);
    }
    pixmaps.append(std::move(pixmap));
  }
  return pixmaps;
}

// The introspection text for the item. Nothing here checks it against the code, so a property or
// method changed here must be changed in item_properties() or handle_item_call() as well, with the
// same type.
const char* const kItemXml = R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// Counts from 1 and does not reuse a number, so several items in one process get different
// connection and service names.
int next_item_number() {
  static std::atomic<int> number{0};
  return ++number;
}

}  // namespace

class StatusNotifierItem::Impl final : public QObject {
  Q_OBJECT

 public:
  // number_, connection_name_ and connection_ build on each other in the order of their
  // declaration. Without a session bus the constructor stops early: no menu is exported, no
  // watcher is observed and registered() stays false.
  Impl(QMenu* menu, Handlers handlers)
      : menu_(menu),
        handlers_(std::move(handlers)),
        number_(next_item_number()),
        connection_name_(QStringLiteral("quarn-status-notifier-%1").arg(number_)),
        connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_)),
        item_object_(QString::fromLatin1(kItemXml),
                     [this](const QDBusMessage& call, const QDBusConnection& c) { return handle_item_call(call, c); }) {
    register_types();
    if (!connection_.isConnected()) return;
    // The second item of process 4321 asks for "org.kde.StatusNotifierItem-4321-2".
    service_name_ =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(number_);
    // If the bus refuses the name, the connection's unique name (such as ":1.87") serves instead;
    // the watcher can reach the item under either.
    if (!connection_.registerService(service_name_)) service_name_ = connection_.baseService();
    // The item and its menu are published before the registration, since a panel may read them as
    // soon as the watcher has announced the item.
    connection_.registerVirtualObject(kItemPath, &item_object_);
    menu_exporter_ = std::make_unique<DBusMenuExporter>(menu, connection_, kMenuPath);
    // Set up before the first registration, so that a watcher starting in between is noticed. If
    // both paths register, the generation check lets the later answer decide.
    watcher_ = new QDBusServiceWatcher(kWatcherService, connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& new_owner) {
              // An empty owner means the watcher has left the bus. Raising generation_ makes an
              // answer still on its way count for nothing. When the name passes straight to
              // another owner, the item registers anew without reporting false in between.
              if (new_owner.isEmpty()) {
                ++generation_;
                set_registered(false);
              } else {
                register_with_watcher();
              }
            });
    // A watcher that is already there (or none: the call fails and nothing changes).
    register_with_watcher();
  }

  ~Impl() override {
    if (!connection_.isConnected()) return;
    // The exporter goes first, while the connection it was given is still open. The item is then
    // taken off the bus before item_object_ is destroyed with the other members.
    menu_exporter_.reset();
    connection_.unregisterObject(kItemPath);
    QDBusConnection::disconnectFromBus(connection_name_);
  }

  bool registered() const { return registered_; }

  void set_icon(const QIcon& icon, const QString& theme_name) {
    // The new values are stored before the signals go out: the signals carry no data, and a panel
    // answers them by reading the properties again. The tool tip contains the icon, hence the
    // second signal.
    icon_name_ = theme_name;
    pixmaps_ = pixmaps_of(icon);
    emit_item_signal(QStringLiteral("NewIcon"));
    emit_item_signal(QStringLiteral("NewToolTip"));
  }

  void set_tool_tip(const QString& text) {
    tool_tip_ = text;
    emit_item_signal(QStringLiteral("NewToolTip"));
  }

 private:
  void register_with_watcher() {
    // Each attempt keeps its own number. If attempt 1 is pending when the watcher leaves,
    // generation_ becomes 2, and the return of a watcher makes attempt 3; a late answer to 1 then
    // matches nothing and is dropped.
    const int generation = ++generation_;
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << service_name_;
    // Keeps the bus from launching a watcher just because this item asks for one.
    call.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* done) {
      // The object is still emitting finished, so it must not be deleted at once.
      done->deleteLater();
      if (generation != generation_) return;  // the watcher changed meanwhile: a later call decides
      if (done->isError()) {
        const QDBusError error = done->error();
        // ServiceUnknown just means that no watcher is running, an ordinary state that is not
        // worth a warning.
        if (error.type() != QDBusError::ServiceUnknown) {
          QLOG_WARNING("The notification area on the bus refused the tray icon ({})", error.message().toStdString());
        }
        set_registered(false);
        return;
      }
      QLOG_INFO("The notification area on the bus took the tray icon");
      set_registered(true);
    });
  }

  // Reports changes only: as registered_ starts out false, a failed first attempt calls no
  // handler. The field is set before the handler runs, so registered() already gives the new value
  // inside it.
  void set_registered(bool registered) {
    if (registered == registered_) return;
    registered_ = registered;
    if (!registered) QLOG_INFO("The notification area on the bus has gone");
    if (handlers_.registered) handlers_.registered(registered);
  }

  void emit_item_signal(const QString& name) {
    if (!connection_.isConnected()) return;
    connection_.send(QDBusMessage::createSignal(kItemPath, kItemInterface, name));
  }

  QVariantMap item_properties() const {
    // The text of the tool tip is sent as its title, and the description field stays empty.
    const ToolTip tip{icon_name_, pixmaps_, tool_tip_, QString()};
    const QString title = QGuiApplication::applicationDisplayName();
    // The C++ type of each value decides its D-Bus type. The empty pixmap lists are therefore
    // typed, to go out as "a(iiay)", and the menu path is a QDBusObjectPath, since a QString would
    // go out as "s" instead of "o".
    return {{QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QCoreApplication::applicationName()},
            {QStringLiteral("Title"), title},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconThemePath"), QString()},
            {QStringLiteral("IconName"), icon_name_},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(pixmaps_)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(QList<Pixmap>())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(QList<Pixmap>())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(tip)},
            {QStringLiteral("ItemIsMenu"), false},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))}};
  }

  // Returns true when the call was answered here and false when it was not recognised. Property
  // calls are served from a map built anew each time, so they see the current icon and tool tip.
  bool handle_item_call(const QDBusMessage& call, const QDBusConnection& connection) {
    if (call.interface() == kPropertiesInterface) {
      return answer_properties(call, connection, kItemInterface, item_properties());
    }
    const QString member = call.member();
    if (member == QLatin1String("Activate") || member == QLatin1String("SecondaryActivate") ||
        member == QLatin1String("ContextMenu") || member == QLatin1String("Scroll")) {
      connection.send(call.createReply());
      const QList<QVariant> arguments = call.arguments();
      // The two arguments are screen coordinates, except for Scroll, whose position is not used.
      // With fewer than two arguments the point is (0, 0).
      const QPoint at = arguments.size() >= 2 ? QPoint(arguments.at(0).toInt(), arguments.at(1).toInt()) : QPoint();
      // After the answer: the handlers may open windows and take their time.
      QTimer::singleShot(0, this, [this, member, at] {
        // Runs from the event loop with copies of member and at, and not at all if the item is
        // destroyed first, because the timer has it as context. Scroll matches no branch: it is
        // answered and has no effect.
        if (member == QLatin1String("Activate")) {
          if (handlers_.activate) handlers_.activate();
        } else if (member == QLatin1String("SecondaryActivate")) {
          if (handlers_.secondary_activate) handlers_.secondary_activate();
        } else if (member == QLatin1String("ContextMenu") && menu_) {
          menu_->popup(at);
        }
      });
      return true;
    }
    // Acknowledged with an empty reply; the token is not used.
    if (member == QLatin1String("ProvideXdgActivationToken")) {
      connection.send(call.createReply());
      return true;
    }
    return false;
  }

  // Becomes null when the menu is destroyed, which the delayed ContextMenu branch checks before
  // popup().
  QPointer<QMenu> menu_;
  Handlers handlers_;
  // The order of these declarations matters: the constructor derives each of the next three
  // members from the one before.
  const int number_;
  const QString connection_name_;
  QDBusConnection connection_;
  BusObject item_object_;
  std::unique_ptr<DBusMenuExporter> menu_exporter_;
  QString service_name_;
  QDBusServiceWatcher* watcher_ = nullptr;  // a child of this object
  int generation_ = 0;                      // of the calls to the watcher; only the last one counts
  bool registered_ = false;
  QString icon_name_;
  QList<Pixmap> pixmaps_;
  QString tool_tip_;
};

bool StatusNotifierItem::qt_tray_speaks_dbus() {
  // Qt asks the watcher once, as this does, and keeps the answer for the rest of the process.
  static const bool speaks_dbus = [] {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    // Asked first because a method call to an absent service could make the bus start it. A failed
    // query gives false.
    if (!bus.interface()->isServiceRegistered(kWatcherService).value()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kPropertiesInterface,
                                                       QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the caller for up to 3000 ms. A timeout or an error makes the reply invalid, which
    // counts as no D-Bus tray.
    const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 3000);
    return reply.isValid() && reply.value().variant().toBool();
  }();
  return speaks_dbus;
}

StatusNotifierItem::StatusNotifierItem(QMenu* menu, Handlers handlers)
    : impl_(std::make_unique<Impl>(menu, std::move(handlers))) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
StatusNotifierItem::~StatusNotifierItem() = default;

bool StatusNotifierItem::registered() const { return impl_->registered(); }
void StatusNotifierItem::set_icon(const QIcon& icon, const QString& theme_name) { impl_->set_icon(icon, theme_name); }
void StatusNotifierItem::set_tool_tip(const QString& text) { impl_->set_tool_tip(text); }

}  // namespace quarn::ui::qt

#include "qt_status_notifier_item.moc"
