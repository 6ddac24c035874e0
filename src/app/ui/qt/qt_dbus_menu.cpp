/*
 * Serves a QMenu to other processes as a tree of numbered items. Calls arrive through the
 * BusObject at handle_menu_call, which reads the live QActions for each answer instead of keeping
 * a copy of the menu. Ids are handed out when a layout is first built, and later property requests
 * and clicks refer to them. In the other direction, an event filter notices changes to the menus
 * already walked and starts a timer, which raises the revision and sends one signal. The structs
 * at the top are the message shapes, with the operators that write and read them in wire order.
 */
#include "app/ui/qt/qt_dbus_menu.h"

#include <QAction>
#include <QActionGroup>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QEvent>
#include <QHash>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <utility>

#include "app/ui/qt/qt_dbus_object.h"

namespace quarn::ui::qt::dbus_menu {

// One menu item with its children, "(ia{sv}av)" (each child a variant of the same).
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  // Holds the tree by value, so a layout stays usable even if the menu changes after it was built.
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

}  // namespace quarn::ui::qt::dbus_menu

// The macro has to stand at global scope, which is why the namespace is closed around it.
Q_DECLARE_METATYPE(quarn::ui::qt::dbus_menu::MenuLayout)
Q_DECLARE_METATYPE(quarn::ui::qt::dbus_menu::MenuItemProperties)
Q_DECLARE_METATYPE(quarn::ui::qt::dbus_menu::MenuEvent)

namespace quarn::ui::qt::dbus_menu {

// The stream operators live in the namespace of their types, where argument-dependent lookup finds
// them from within Qt's templates.
QDBusArgument& operator<<(QDBusArgument& argument, const MenuLayout& layout) {
  argument.beginStructure();
  argument << layout.id << layout.properties;
  // The element type is named up front, so that an item with no children still writes an array
  // with a proper signature.
  argument.beginArray(QMetaType::fromType<QDBusVariant>());
  // A D-Bus signature cannot contain itself, so each child travels inside a variant, which carries
  // its own signature.
  for (const MenuLayout& child : layout.children) argument << QDBusVariant(QVariant::fromValue(child));
  argument.endArray();
  argument.endStructure();
  return argument;
}
// Children are appended to the list, so the layout passed in should be a fresh one. Registration
// with Qt DBus needs this reading direction as well as the writing one.
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuLayout& layout) {
  argument.beginStructure();
  argument >> layout.id >> layout.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // A structure inside a variant arrives still marshalled; qdbus_cast runs this same operator on
    // it, one level deeper.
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
  // The order of the fields is the signature "(isvu)"; moving one here or in the reader below
  // breaks the exchange.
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

}  // namespace quarn::ui::qt::dbus_menu

namespace quarn::ui::qt {

namespace {

using dbus_menu::MenuEvent;
using dbus_menu::MenuItemProperties;
using dbus_menu::MenuLayout;

const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

void register_types() {
  // The static runs the registration once, however many exporters are made. The list types are
  // registered in their own right, since they are sent or received whole.
  static const bool registered = [] {
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<QList<MenuItemProperties>>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<QList<MenuEvent>>();
    return true;
  }();
  (void)registered;
}

// A menu text with Qt's mnemonic marks ("&File", "&&") in the menu protocol's ("_File", "&").
QString menu_label(const QString& text) {
  // For example "&Save_as && exit" becomes "_Save__as & exit": the single "&" marks the mnemonic,
  // the underscore is doubled to stay literal, and "&&" shrinks to one "&".
  QString label;
  label.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('&')) {
      // The length test comes first, so a "&" at the very end is not followed by a read past the
      // text; it becomes "_".
      if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
        label += QLatin1Char('&');
        // Skips the second "&" of the pair, which would otherwise be taken for a mnemonic mark.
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

// Leaves out what equals the protocol's default: an enabled, visible, plain item yields just its
// label. A reader takes a missing "enabled" or "visible" as true.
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
    // Only membership in an exclusive group makes a radio item; a checkable action alone or in a
    // non-exclusive group gets a check mark.
    const bool radio = action->actionGroup() != nullptr && action->actionGroup()->isExclusive();
    properties.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
    properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
  }
  if (action->menu() != nullptr) properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  return properties;
}

QVariantMap only(const QVariantMap& properties, const QStringList& names) {
  // An empty list of names asks for everything. Names the item does not have are left out of the
  // result without an error.
  if (names.isEmpty()) return properties;
  QVariantMap kept;
  for (const QString& name : names) {
    if (properties.contains(name)) kept.insert(name, properties.value(name));
  }
  return kept;
}

// What introspection returns. The method names and argument types must agree with handle_menu_call
// and with the stream operators, since nothing checks them against each other.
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

}  // namespace

// Holds the bus object, the ids and the change timer. It is a QObject so that it can filter the
// menus' events and receive the timer's timeout.
class DBusMenuExporter::Impl final : public QObject {
 public:
  Impl(QMenu* menu, const QDBusConnection& connection, const QString& path)
      : menu_(menu),
        connection_(connection),
        path_(path),
        object_(QString::fromLatin1(kMenuXml),
                [this](const QDBusMessage& call, const QDBusConnection& c) { return handle_menu_call(call, c); }) {
    // Comes before the object is registered on the bus, since the answers are marshalled with
    // these types.
    register_types();
    layout_timer_.setSingleShot(true);
    // A zero interval fires once control is back in the event loop. Adding five items in a row
    // restarts the timer five times but gives one timeout, and the revision goes from 1 to 2.
    layout_timer_.setInterval(0);
    connect(&layout_timer_, &QTimer::timeout, this, &Impl::publish_layout);
    // Without a connection the exporter stays idle: nothing is registered or watched.
    if (!connection_.isConnected()) return;
    connection_.registerVirtualObject(path_, &object_);
    watch_menu(menu_);
  }
  ~Impl() override {
    // Taken off the bus while the members still exist, because the handler given to object_ uses
    // them.
    if (connection_.isConnected()) connection_.unregisterObject(path_);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ActionAdded:
      case QEvent::ActionChanged:
      case QEvent::ActionRemoved:
        // The event is only noted here and still passed on. Qt may send it in the middle of a
        // change, so the layout is announced later, from the timer.
        if (connection_.isConnected()) layout_timer_.start();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // Returns true once a reply or an error has been sent. False means that nothing was sent, and
  // the BusObject then answers with an unknown-method error.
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
      // Id 0 is the menu itself and has no action. Other ids must be checked here, because
      // layout_of uses the action without testing it.
      if (parent != 0 && action_of(parent) == nullptr) return unknown_item(call, connection, parent);
      const MenuLayout layout = layout_of(parent, arguments.at(1).toInt(), arguments.at(2).toStringList());
      connection.send(call.createReply({QVariant::fromValue(revision_), QVariant::fromValue(layout)}));
      return true;
    }
    if (member == QLatin1String("GetGroupProperties")) {
      if (!has_arguments(call, connection, 2)) return true;
      QList<int> ids = qdbus_cast<QList<int>>(arguments.at(0));
      const QStringList names = arguments.at(1).toStringList();
      // No ids means all items known so far, that is, those that some layout has given an id and
      // whose action still exists.
      if (ids.isEmpty()) {
        for (const QPointer<QAction>& action : std::as_const(actions_)) {
          if (action) ids.append(id_of(action));
        }
      }
      QList<MenuItemProperties> items;
      for (const int id : std::as_const(ids)) {
        // Ids without a living action are skipped, so the reply can be shorter than the request.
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
      // Two of the four declared arguments are enough, as the event's data and timestamp are not
      // used.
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
      // One bad id does not stop the group: with events for 2 and 99, where 99 is unknown, item 2
      // is handled and the reply lists 99.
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
      // Says that no new fetch is needed before opening: changes are announced through
      // LayoutUpdated instead.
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
    // Separators and items that open a submenu have nothing to trigger.
    if (action == nullptr || action->isSeparator() || action->menu() != nullptr) return;
    // Queued, so a handler that runs for long does not delay the reply. By the time the call runs
    // the action may be gone, disabled or hidden, so all three are tested then and not at the time
    // of the event.
    QMetaObject::invokeMethod(
        action, [action = QPointer<QAction>(action)] {
          if (action && action->isEnabled() && action->isVisible()) action->trigger();
        },
        Qt::QueuedConnection);
  }

  // The item `id` (0: the menu itself) and its children down `depth` levels (all of them when
  // negative).
  MenuLayout layout_of(int id, int depth, const QStringList& names) {
    // The depth drops by one per level. With 1, the children come with their properties but return
    // at depth 0 without children of their own. A negative depth moves away from 0 and so ends
    // only at items without a submenu.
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
    // The menu is null for an item without a submenu, and also for id 0 after the exported menu
    // has been destroyed; the layout then has no children.
    if (depth == 0 || menu == nullptr) return layout;
    // Submenus are watched from the first time a layout descends into them, so changes in one that
    // no reader has fetched are not announced.
    watch_menu(menu);
    for (QAction* child : menu->actions()) layout.children.append(layout_of(id_of(child), depth - 1, names));
    return layout;
  }

  int id_of(QAction* action) {
    const auto known = ids_.constFind(action);
    // An action keeps its id across layouts, so a click refers to the item the reader saw. The
    // second test catches a new action at the address of a deleted one: if the old one had id 4,
    // entry 4 is now null, does not match, and the new action gets a fresh id.
    if (known != ids_.constEnd() && actions_.value(*known) == action) return *known;
    const int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    return id;
  }

  // Null for an id never given out and for one whose action has been deleted, so callers treat
  // both as unknown.
  QAction* action_of(int id) const { return actions_.value(id).data(); }

  void watch_menu(QMenu* menu) {
    if (menu == nullptr || watched_menus_.contains(menu)) return;
    watched_menus_.insert(menu);
    menu->installEventFilter(this);
  }

  void publish_layout() {
    // Raised before sending, so the signal carries the same revision that the next GetLayout will
    // return.
    ++revision_;
    QDBusMessage signal = QDBusMessage::createSignal(path_, kMenuInterface, QStringLiteral("LayoutUpdated"));
    // Parent 0 declares the whole tree changed, even when the change was in a submenu.
    signal << revision_ << 0;
    connection_.send(signal);
  }

  QPointer<QMenu> menu_;
  QDBusConnection connection_;
  const QString path_;
  BusObject object_;
  QTimer layout_timer_;  // coalesces the menu's changes into one update
  uint revision_ = 1;
  // Starts at 1 because 0 stands for the menu itself. Ids are not reused, so a late click on a
  // removed item cannot hit another one.
  int next_id_ = 1;
  // The keys serve as addresses only and are not dereferenced, as an action may have been deleted
  // since.
  QHash<QAction*, int> ids_;
  QHash<int, QPointer<QAction>> actions_;
  QSet<QMenu*> watched_menus_;
};

DBusMenuExporter::DBusMenuExporter(QMenu* menu, const QDBusConnection& connection, const QString& path)
    : impl_(std::make_unique<Impl>(menu, connection, path)) {}
DBusMenuExporter::~DBusMenuExporter() = default;

}  // namespace quarn::ui::qt
