// Internal to the Qt implementation: the port's controls over Qt widgets. Included only by the
// files of app/ui/qt. Every operation runs on the UI thread (the port's rule).
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/port/controls.h"

namespace quarn::ui::qt {

// std::string holds UTF-8 on the port's side, and both helpers convert on that assumption.
inline QString q(const std::string& text) { return QString::fromStdString(text); }
inline std::string s(const QString& text) { return text.toStdString(); }

// Control over a widget the form owns (the widget is deleted with its parent).
template <typename Interface>
class QtControl : public Interface {
 public:
  // The widget must not be null: the methods use it unchecked.
  explicit QtControl(QWidget* widget) : widget_(widget) {}
  QWidget* widget() const { return widget_; }

  std::string object_name() const override { return s(widget_->objectName()); }
  // Its own flag: a control inside a disabled or hidden pane keeps the value the program set.
  bool enabled() const override { return !widget_->testAttribute(Qt::WA_ForceDisabled); }
  // Qt records an explicit disable in WA_ForceDisabled, the attribute that enabled() reads.
  // isEnabled() would also turn false when a parent is disabled.
  void set_enabled(bool enabled) override { widget_->setEnabled(enabled); }
  // isHidden() gives the widget's own state, while isVisible() would also be false as long as a
  // parent is not shown.
  bool visible() const override { return !widget_->isHidden(); }
  void set_visible(bool visible) override { widget_->setVisible(visible); }

 protected:
  // Looks at the control's own two flags, not at those of the panes around it.
  bool clickable() const { return enabled() && visible(); }

 private:
  QWidget* widget_;
};

// Keeps the text as the program wrote it and derives what the label shows from it in render(). A
// subclass can thus show mark-up while text() still returns the plain text.
template <typename Interface>
class QtLabelBase : public QtControl<Interface> {
 public:
  explicit QtLabelBase(QLabel* label) : QtControl<Interface>(label), label_(label) {}
  std::string text() const override { return text_; }
  void set_text(const std::string& text) override {
    text_ = text;
    render();
  }

 protected:
  // A subclass overrides this to change the display; set_text reaches the override through the
  // virtual call.
  virtual void render() { label_->setText(q(text_)); }
  QLabel* label_;
  std::string text_;
};

using QtLabel = QtLabelBase<Label>;

class QtLinkLabel final : public QtLabelBase<LinkLabel> {
 public:
  explicit QtLinkLabel(QLabel* label);
  LinkArea link_area() const override { return area_; }
  void set_link_area(LinkArea area) override;
  bool link_visited() const override { return visited_; }
  void set_link_visited(bool visited) override;
  void on_link_clicked(std::function<void()> handler) override { handler_ = std::move(handler); }
  void click_link() override;

 private:
  // Called by the base's set_text as well as by the two link setters, so the HTML follows each of
  // the three values.
  void render() override;
  LinkArea area_;
  bool visited_ = false;
  std::function<void()> handler_;
};

// Buttons over any QAbstractButton: push buttons, tool buttons, check boxes.
template <typename Interface>
class QtButtonBase : public QtControl<Interface> {
 public:
  explicit QtButtonBase(QAbstractButton* button) : QtControl<Interface>(button), button_(button) {
    // Clicks by the user and those made through click() both arrive here, so the handler runs from
    // one place. An empty handler is skipped.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this] {
      if (handler_) handler_();
    });
  }
  std::string text() const override { return s(button_->text()); }
  void set_text(const std::string& text) override { button_->setText(q(text)); }
  void on_click(std::function<void()> handler) override { handler_ = std::move(handler); }
  void click() override {
    // QAbstractButton::click() itself does nothing on a button disabled through its parent, a case
    // that clickable() lets pass.
    if (this->clickable()) button_->click();
  }

 protected:
  QAbstractButton* button_;
  std::function<void()> handler_;
};

using QtButton = QtButtonBase<Button>;

class QtToolStripButton final : public QtButtonBase<ToolStripButton> {
 public:
  using QtButtonBase::QtButtonBase;
  bool is_active() const override { return active_; }
  void set_is_active(bool active) override;

 private:
  // Held apart from the button's checked state, because a button that is not checkable can be
  // active too and then shows it by bold text alone.
  bool active_ = false;
};

// A checkable button: Qt flips the state before it reports the click.
class QtToggleButton final : public QtButtonBase<ToggleButton> {
 public:
  explicit QtToggleButton(QAbstractButton* button) : QtButtonBase(button) { button->setCheckable(true); }
  bool is_toggled_on() const override { return button_->isChecked(); }
  // Emits toggled but not clicked, so setting the state from the program does not run the click
  // handler.
  void set_is_toggled_on(bool on) override { button_->setChecked(on); }
};

class QtPositionedControl final : public QtControl<PositionedControl> {
 public:
  using QtControl::QtControl;
  // Coordinates are relative to the parent widget, as in QWidget::pos() and move().
  Point location() const override { return {widget()->pos().x(), widget()->pos().y()}; }
  void set_location(Point location) override { widget()->move(location.x, location.y); }
};

using QtPlainControl = QtControl<Control>;

// Items and menus refer to each other: an item holds its submenu by pointer, and a menu holds a
// list of items.
class QtNativeMenu;

// A menu item over a QAction owned by its menu.
class QtNativeMenuItem final : public NativeMenuItem {
 public:
  QtNativeMenuItem(QAction* action, bool separator);
  ~QtNativeMenuItem() override;
  std::string object_name() const override { return s(action_->objectName()); }
  bool enabled() const override { return action_->isEnabled(); }
  void set_enabled(bool enabled) override { action_->setEnabled(enabled); }
  bool visible() const override { return action_->isVisible(); }
  void set_visible(bool visible) override { action_->setVisible(visible); }
  bool is_separator() const override { return separator_; }
  std::string text() const override { return s(action_->text()); }
  void set_text(const std::string& text) override { action_->setText(q(text)); }
  // Answered from the stored copy, because QAction::toolTip() falls back to the action's text when
  // no tooltip was set.
  std::string tooltip() const override { return tooltip_; }
  void set_tooltip(const std::string& tooltip) override;
  void on_click(std::function<void()> handler) override { handler_ = std::move(handler); }
  void click() override;
  NativeMenu& drop_down_items() override;
  // True from the first call of drop_down_items(), even while the submenu is still empty. From
  // then on click() does nothing on this item.
  bool has_drop_down_items() const override { return submenu_ != nullptr; }

 private:
  QAction* action_;
  bool separator_;
  std::string tooltip_;
  std::function<void()> handler_;
  std::unique_ptr<QtNativeMenu> submenu_;
};

class QtNativeMenu final : public NativeMenu {
 public:
  // QMenu does not show the tooltips of its actions unless told to.
  explicit QtNativeMenu(QMenu* menu) : menu_(menu) { menu_->setToolTipsVisible(true); }
  QMenu* menu() const { return menu_; }
  NativeMenuItem& add_item(const std::string& object_name, const std::string& text) override;
  NativeMenuItem& add_separator(const std::string& object_name) override;
  int item_count() const override { return static_cast<int>(items_.size()); }
  // at() throws std::out_of_range for a bad index. A negative one turns into a huge unsigned value
  // and throws as well, so with three items only 0 to 2 are valid.
  NativeMenuItem& item(int index) override { return *items_.at(static_cast<std::size_t>(index)); }

 private:
  QMenu* menu_;
  // In the order of adding, separators included, so they count in item_count() and in the indexes.
  std::vector<std::unique_ptr<QtNativeMenuItem>> items_;
};

}  // namespace quarn::ui::qt
