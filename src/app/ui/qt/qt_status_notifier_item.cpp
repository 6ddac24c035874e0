#include "app/ui/qt/qt_status_notifier_item.h"

#include <atomic>
#include <utility>

#include "log/log.h"

// After the program's headers: Qt's keyword macros ("emit", "slots") would rewrite them.
#include <QAction>
#include <QActionGroup>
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
#include <QDBusVirtualObject>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <QtEndian>

namespace quarn::ui::qt::sni {

// One image of an icon: its size and its pixels as ARGB32 in network byte order, "(iiay)".
struct Pixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};

// The item's tool tip, "(sa(iiay)ss)".
struct ToolTip {
  QString icon_name;
  QList<Pixmap> icon_pixmaps;
  QString title;
  QString text;
};

// One menu item with its children, "(ia{sv}av)" (each child a variant of the same).
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<MenuLayout> children;
};

// One item's properties, "(ia{sv})".
struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};

// One event of a group, "(isvu)".
struct MenuEvent {
  int id = 0;
  QString event_id;
  QDBusVariant data;
  uint timestamp = 0;
};

}  // namespace quarn::ui::qt::sni

Q_DECLARE_METATYPE(quarn::ui::qt::sni::Pixmap)
Q_DECLARE_METATYPE(quarn::ui::qt::sni::ToolTip)
Q_DECLARE_METATYPE(quarn::ui::qt::sni::MenuLayout)
Q_DECLARE_METATYPE(quarn::ui::qt::sni::MenuItemProperties)
Q_DECLARE_METATYPE(quarn::ui::qt::sni::MenuEvent)

namespace quarn::ui::qt::sni {

QDBusArgument& operator<<(QDBusArgument& argument, const Pixmap& pixmap) {
  argument.beginStructure();
  argument << pixmap.width << pixmap.height << pixmap.argb;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Pixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.argb;
  argument.endStructure();
  return argument;
}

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

QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayout& layout) {
  argument.beginStructure();
  argument << layout.id << layout.properties;
  argument.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const MenuLayout& child : layout.children) argument << QDBusVariant(QVariant::fromValue(child));
  argument.endArray();
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayout& layout) {
  argument.beginStructure();
  argument >> layout.id >> layout.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    layout.children.append(qdbus_cast<MenuLayout>(child.variant()));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuItemProperties& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuItemProperties& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const MenuEvent& event) {
  argument.beginStructure();
  argument << event.id << event.event_id << event.data << event.timestamp;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuEvent& event) {
  argument.beginStructure();
  argument >> event.id >> event.event_id >> event.data >> event.timestamp;
  argument.endStructure();
  return argument;
}

}  // namespace quarn::ui::qt::sni

namespace quarn::ui::qt {

namespace {

using sni::MenuEvent;
using sni::MenuItemProperties;
using sni::MenuLayout;
using sni::Pixmap;
using sni::ToolTip;

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

void register_types() {
  static const bool registered = [] {
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<QList<Pixmap>>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<QList<MenuItemProperties>>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    return true;
  }();
  (void)registered;
}

// The icon's images at the sizes panels draw, for hosts that do not look the name up in a theme.
QList<Pixmap> pixmaps_of(const QIcon& icon) {
  QList<Pixmap> pixmaps;
  if (icon.isNull()) return pixmaps;
  for (const int size : {16, 22, 32, 48}) {
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    Pixmap pixmap{image.width(), image.height(), QByteArray()};
    pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian<quint32>(row[x], out);
    }
    pixmaps.append(std::move(pixmap));
  }
  return pixmaps;
}

// A menu text with Qt's mnemonic marks ("&File", "&&") in the menu protocol's ("_File", "&").
QString menu_label(const QString& text) {
  QString label;
  label.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('&')) {
      if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
        label += QLatin1Char('&');
        ++i;
      } else {
        label += QLatin1Char('_');
      }
    } else if (c == QLatin1Char('_')) {
      label += QStringLiteral("__");
    } else {
      label += c;
    }
  }
  return label;
}

QVariantMap properties_of(const QAction* action) {
  QVariantMap properties;
  if (action->isSeparator()) {
    properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
  } else {
    properties.insert(QStringLiteral("label"), menu_label(action->text()));
  }
  if (!action->isEnabled()) properties.insert(QStringLiteral("enabled"), false);
  if (!action->isVisible()) properties.insert(QStringLiteral("visible"), false);
  if (action->isCheckable()) {
    const bool radio = action->actionGroup() != nullptr && action->actionGroup()->isExclusive();
    properties.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
    properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
  }
  if (action->menu() != nullptr) properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  return properties;
}

QVariantMap only(const QVariantMap& properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  QVariantMap kept;
  for (const QString& name : names) {
    if (properties.contains(name)) kept.insert(name, properties.value(name));
  }
  return kept;
}

// An object on the bus whose calls go to `handle` (false: no such method) and whose introspection
// data is `xml`.
class BusObject final : public QDBusVirtualObject {
 public:
  BusObject(QString xml, std::function<bool(const QDBusMessage&, const QDBusConnection&)> handle)
      : xml_(std::move(xml)), handle_(std::move(handle)) {}
  QString introspect(const QString& /*path*/) const override { return xml_; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (handle_(message, connection)) return true;
    connection.send(message.createErrorReply(QDBusError::UnknownMethod,
                                             QStringLiteral("No method %1.%2 here").arg(message.interface(),
                                                                                        message.member())));
    return true;
  }

 private:
  QString xml_;
  std::function<bool(const QDBusMessage&, const QDBusConnection&)> handle_;
};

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

const char* const kMenuXml = R"xml(<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
    <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
)xml";

// Whether the call has at least `count` arguments, answering the caller when it has not.
bool has_arguments(const QDBusMessage& call, const QDBusConnection& connection, int count) {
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

int next_item_number() {
  static std::atomic<int> number{0};
  return ++number;
}

}  // namespace

class StatusNotifierItem::Impl final : public QObject {
  Q_OBJECT

 public:
  Impl(QMenu* menu, Handlers handlers)
      : menu_(menu),
        handlers_(std::move(handlers)),
        number_(next_item_number()),
        connection_name_(QStringLiteral("quarn-status-notifier-%1").arg(number_)),
        connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_)),
        item_object_(QString::fromLatin1(kItemXml),
                     [this](const QDBusMessage& call, const QDBusConnection& c) { return handle_item_call(call, c); }),
        menu_object_(QString::fromLatin1(kMenuXml),
                     [this](const QDBusMessage& call, const QDBusConnection& c) { return handle_menu_call(call, c); }) {
    register_types();
    if (!connection_.isConnected()) return;
    service_name_ =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(number_);
    if (!connection_.registerService(service_name_)) service_name_ = connection_.baseService();
    connection_.registerVirtualObject(kItemPath, &item_object_);
    connection_.registerVirtualObject(kMenuPath, &menu_object_);
    watch_menu(menu_);
    layout_timer_.setSingleShot(true);
    layout_timer_.setInterval(0);
    connect(&layout_timer_, &QTimer::timeout, this, &Impl::publish_layout);
    watcher_ = new QDBusServiceWatcher(kWatcherService, connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& new_owner) {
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
    connection_.unregisterObject(kItemPath);
    connection_.unregisterObject(kMenuPath);
    QDBusConnection::disconnectFromBus(connection_name_);
  }

  bool registered() const { return registered_; }

  void set_icon(const QIcon& icon, const QString& theme_name) {
    icon_name_ = theme_name;
    pixmaps_ = pixmaps_of(icon);
    emit_item_signal(QStringLiteral("NewIcon"));
    emit_item_signal(QStringLiteral("NewToolTip"));
  }

  void set_tool_tip(const QString& text) {
    tool_tip_ = text;
    emit_item_signal(QStringLiteral("NewToolTip"));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ActionAdded:
      case QEvent::ActionChanged:
      case QEvent::ActionRemoved:
        if (connection_.isConnected()) layout_timer_.start();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void register_with_watcher() {
    const int generation = ++generation_;
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << service_name_;
    call.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      if (generation != generation_) return;  // the watcher changed meanwhile: a later call decides
      if (done->isError()) {
        const QDBusError error = done->error();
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
    const ToolTip tip{icon_name_, pixmaps_, tool_tip_, QString()};
    const QString title = QGuiApplication::applicationDisplayName();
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

  bool handle_item_call(const QDBusMessage& call, const QDBusConnection& connection) {
    if (call.interface() == kPropertiesInterface) {
      return answer_properties(call, connection, kItemInterface, item_properties());
    }
    const QString member = call.member();
    if (member == QLatin1String("Activate") || member == QLatin1String("SecondaryActivate") ||
        member == QLatin1String("ContextMenu") || member == QLatin1String("Scroll")) {
      connection.send(call.createReply());
      const QList<QVariant> arguments = call.arguments();
      const QPoint at = arguments.size() >= 2 ? QPoint(arguments.at(0).toInt(), arguments.at(1).toInt()) : QPoint();
      // After the answer: the handlers may open windows and take their time.
      QTimer::singleShot(0, this, [this, member, at] {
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
    if (member == QLatin1String("ProvideXdgActivationToken")) {
      connection.send(call.createReply());
      return true;
    }
    return false;
  }

  bool handle_menu_call(const QDBusMessage& call, const QDBusConnection& connection) {
    if (call.interface() == kPropertiesInterface) {
      return answer_properties(call, connection, kMenuInterface,
                               {{QStringLiteral("Version"), 3u},
                                {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                                {QStringLiteral("Status"), QStringLiteral("normal")},
                                {QStringLiteral("IconThemePath"), QStringList()}});
    }
    const QString member = call.member();
    const QList<QVariant> arguments = call.arguments();
    if (member == QLatin1String("GetLayout")) {
      if (!has_arguments(call, connection, 3)) return true;
      const int parent = arguments.at(0).toInt();
      if (parent != 0 && action_of(parent) == nullptr) return unknown_item(call, connection, parent);
      const MenuLayout layout = layout_of(parent, arguments.at(1).toInt(), arguments.at(2).toStringList());
      connection.send(call.createReply({QVariant::fromValue(revision_), QVariant::fromValue(layout)}));
      return true;
    }
    if (member == QLatin1String("GetGroupProperties")) {
      if (!has_arguments(call, connection, 2)) return true;
      QList<int> ids = qdbus_cast<QList<int>>(arguments.at(0));
      const QStringList names = arguments.at(1).toStringList();
      if (ids.isEmpty()) {
        for (const QPointer<QAction>& action : std::as_const(actions_)) {
          if (action) ids.append(id_of(action));
        }
      }
      QList<MenuItemProperties> items;
      for (const int id : std::as_const(ids)) {
        if (const QAction* action = action_of(id)) items.append({id, only(properties_of(action), names)});
      }
      connection.send(call.createReply(QVariant::fromValue(items)));
      return true;
    }
    if (member == QLatin1String("GetProperty")) {
      if (!has_arguments(call, connection, 2)) return true;
      const QAction* action = action_of(arguments.at(0).toInt());
      if (action == nullptr) return unknown_item(call, connection, arguments.at(0).toInt());
      connection.send(call.createReply(
          QVariant::fromValue(QDBusVariant(properties_of(action).value(arguments.at(1).toString())))));
      return true;
    }
    if (member == QLatin1String("Event")) {
      if (!has_arguments(call, connection, 2)) return true;
      const int id = arguments.at(0).toInt();
      if (id != 0 && action_of(id) == nullptr) return unknown_item(call, connection, id);
      connection.send(call.createReply());
      handle_event(id, arguments.at(1).toString());
      return true;
    }
    if (member == QLatin1String("EventGroup")) {
      if (!has_arguments(call, connection, 1)) return true;
      QList<int> errors;
      for (const MenuEvent& event : qdbus_cast<QList<MenuEvent>>(arguments.at(0))) {
        if (event.id != 0 && action_of(event.id) == nullptr) {
          errors.append(event.id);
        } else {
          handle_event(event.id, event.event_id);
        }
      }
      connection.send(call.createReply(QVariant::fromValue(errors)));
      return true;
    }
    if (member == QLatin1String("AboutToShow")) {
      connection.send(call.createReply(QVariant::fromValue(false)));
      return true;
    }
    if (member == QLatin1String("AboutToShowGroup")) {
      connection.send(call.createReply({QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<int>())}));
      return true;
    }
    return false;
  }

  bool unknown_item(const QDBusMessage& call, const QDBusConnection& connection, int id) {
    connection.send(call.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No menu item %1").arg(id)));
    return true;
  }

  // A click on an item triggers its action once the answer is on its way; other events (hovers,
  // openings and closings) change nothing.
  void handle_event(int id, const QString& event_id) {
    if (event_id != QLatin1String("clicked")) return;
    QAction* action = action_of(id);
    if (action == nullptr || action->isSeparator() || action->menu() != nullptr) return;
    QMetaObject::invokeMethod(
        action, [action = QPointer<QAction>(action)] {
          if (action && action->isEnabled() && action->isVisible()) action->trigger();
        },
        Qt::QueuedConnection);
  }

  // The item `id` (0: the menu itself) and its children down `depth` levels (all of them when
  // negative).
  MenuLayout layout_of(int id, int depth, const QStringList& names) {
    MenuLayout layout;
    layout.id = id;
    QMenu* menu = menu_;
    if (id != 0) {
      QAction* action = action_of(id);
      layout.properties = only(properties_of(action), names);
      menu = action->menu();
    } else {
      layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    if (depth == 0 || menu == nullptr) return layout;
    watch_menu(menu);
    for (QAction* child : menu->actions()) layout.children.append(layout_of(id_of(child), depth - 1, names));
    return layout;
  }

  int id_of(QAction* action) {
    const auto known = ids_.constFind(action);
    if (known != ids_.constEnd() && actions_.value(*known) == action) return *known;
    const int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    return id;
  }

  QAction* action_of(int id) const { return actions_.value(id).data(); }

  void watch_menu(QMenu* menu) {
    if (menu == nullptr || watched_menus_.contains(menu)) return;
    watched_menus_.insert(menu);
    menu->installEventFilter(this);
  }

  void publish_layout() {
    ++revision_;
    QDBusMessage signal = QDBusMessage::createSignal(kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"));
    signal << revision_ << 0;
    connection_.send(signal);
  }

  QPointer<QMenu> menu_;
  Handlers handlers_;
  const int number_;
  const QString connection_name_;
  QDBusConnection connection_;
  BusObject item_object_;
  BusObject menu_object_;
  QString service_name_;
  QDBusServiceWatcher* watcher_ = nullptr;  // a child of this object
  QTimer layout_timer_;                     // coalesces the menu's changes into one update
  int generation_ = 0;                      // of the calls to the watcher; only the last one counts
  bool registered_ = false;
  QString icon_name_;
  QList<Pixmap> pixmaps_;
  QString tool_tip_;
  uint revision_ = 1;
  int next_id_ = 1;
  QHash<QAction*, int> ids_;
  QHash<int, QPointer<QAction>> actions_;
  QSet<QMenu*> watched_menus_;
};

bool StatusNotifierItem::qt_tray_speaks_dbus() {
  // Qt asks the watcher once, as this does, and keeps the answer for the rest of the process.
  static const bool speaks_dbus = [] {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(kWatcherService).value()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kPropertiesInterface,
                                                       QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> reply = bus.call(call, QDBus::Block, 3000);
    return reply.isValid() && reply.value().variant().toBool();
  }();
  return speaks_dbus;
}

StatusNotifierItem::StatusNotifierItem(QMenu* menu, Handlers handlers)
    : impl_(std::make_unique<Impl>(menu, std::move(handlers))) {}
StatusNotifierItem::~StatusNotifierItem() = default;

bool StatusNotifierItem::registered() const { return impl_->registered(); }
void StatusNotifierItem::set_icon(const QIcon& icon, const QString& theme_name) { impl_->set_icon(icon, theme_name); }
void StatusNotifierItem::set_tool_tip(const QString& text) { impl_->set_tool_tip(text); }

}  // namespace quarn::ui::qt

#include "qt_status_notifier_item.moc"
