/*
 * Presents Qt labels, tool buttons and menu actions as the port's controls. State the program sets
 * is kept in the wrapper and pushed to Qt; a user's click comes back through a Qt signal to the
 * stored handler. The link label rebuilds its HTML from the plain text whenever the text, link
 * area or visited flag changes. Menus nest: a menu owns its item wrappers, and an item owns the
 * wrapper of its submenu.
 */
#include "app/ui/qt/qt_controls.h"

#include <QFont>

namespace quarn::ui::qt {

QtLinkLabel::QtLinkLabel(QLabel* label) : QtLabelBase<LinkLabel>(label) {
  label->setTextFormat(Qt::RichText);
  label->setOpenExternalLinks(false);
  // The label is the context object, so the connection ends with it. The handler is looked up at
  // each click, so it may be set or replaced later.
  QObject::connect(label, &QLabel::linkActivated, label, [this](const QString&) {
    if (handler_) handler_();
  });
}

void QtLinkLabel::set_link_area(LinkArea area) {
  area_ = area;
  render();
}

void QtLinkLabel::set_link_visited(bool visited) {
  visited_ = visited;
  render();
}

void QtLinkLabel::click_link() {
  if (clickable() && area_.length > 0 && handler_) handler_();
}

void QtLinkLabel::render() {
  // The link area counts characters of the text as the program wrote it.
  QString text = q(text_);
  // Start is clamped first, so the upper bound for the length cannot go negative. With 12
  // characters, an area of start 9 and length 10 becomes 9 and 3.
  qsizetype start = std::clamp<qsizetype>(area_.start, 0, text.size());
  qsizetype length = std::clamp<qsizetype>(area_.length, 0, text.size() - start);
  // Each piece is escaped after it is cut: escaping first would turn "&" into "&amp;" and shift
  // the area's offsets.
  QString html = text.left(start).toHtmlEscaped();
  if (length > 0) {
    // Both arguments go into one arg call, so a "%1" within the link text is not replaced.
    html += QStringLiteral("<a href=\"link\" style=\"color:%1\">%2</a>")
                .arg(visited_ ? QStringLiteral("purple") : QStringLiteral("blue"),
                     text.mid(start, length).toHtmlEscaped());
  }
  html += text.mid(start + length).toHtmlEscaped();
  label_->setText(html);
}

void QtToolStripButton::set_is_active(bool active) {
  active_ = active;
  // setChecked does not emit clicked, so the click handler stays quiet.
  if (button_->isCheckable()) button_->setChecked(active);
  QFont font = button_->font();
  font.setBold(active);
  button_->setFont(font);
}

QtNativeMenuItem::QtNativeMenuItem(QAction* action, bool separator) : action_(action), separator_(separator) {
  QObject::connect(action_, &QAction::triggered, action_, [this] {
    if (handler_) handler_();
  });
}

// Defined here, where QtNativeMenu is complete, as deleting submenu_ requires.
QtNativeMenuItem::~QtNativeMenuItem() = default;

void QtNativeMenuItem::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  action_->setToolTip(q(tooltip));
}

void QtNativeMenuItem::click() {
  if (separator_ || submenu_ || !enabled() || !visible()) return;
  action_->trigger();
}

NativeMenu& QtNativeMenuItem::drop_down_items() {
  if (!submenu_) {
    // The submenu is made on first request. QAction::setMenu takes no ownership, so the QMenu is
    // given the action's parent widget as its parent.
    auto* menu = new QMenu(qobject_cast<QWidget*>(action_->parent()));
    submenu_ = std::make_unique<QtNativeMenu>(menu);
    action_->setMenu(menu);
  }
  return *submenu_;
}

NativeMenuItem& QtNativeMenu::add_item(const std::string& object_name, const std::string& text) {
  QAction* action = menu_->addAction(q(text));
  action->setObjectName(q(object_name));
  items_.push_back(std::make_unique<QtNativeMenuItem>(action, false));
  // The item lives behind a unique_ptr, so this reference survives growth of the vector.
  return *items_.back();
}

NativeMenuItem& QtNativeMenu::add_separator(const std::string& object_name) {
  QAction* action = menu_->addSeparator();
  action->setObjectName(q(object_name));
  items_.push_back(std::make_unique<QtNativeMenuItem>(action, true));
  return *items_.back();
}

}  // namespace quarn::ui::qt
