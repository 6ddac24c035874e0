// The UI port's controls: the small interfaces through which the program drives the parts of its
// windows (labels, buttons, link labels, panes, the notification-area icon and its menu). The port
// is implemented over Qt 6 Widgets (app/ui/qt) and by the recording fake of the tests
// (tests/app/ui); both are held to one contract suite.
//
// Threads: every operation, and every handler a control calls, runs on the UI thread only. Other
// threads reach a control through the Dispatcher. The recording fake fails any call made elsewhere.
//
// Ownership: a control belongs to the form that holds it and lives as long as the form; references
// handed out stay valid until the form is destroyed. A handler set with `on_...` replaces the one
// set before; an empty handler removes it. Handlers are toolkit callbacks: wrap them in `ui_entry`.
//
// Names: `object_name()` is the member name the program knows the control by ("StatusButton",
// "CurrentStatusLabel", "retryButton"); the Qt implementation sets it as the widget's objectName.
#pragma once

#include <functional>
#include <string>

namespace quarn::ui {

class Control {
 public:
  virtual ~Control() = default;
  virtual std::string object_name() const = 0;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool enabled) = 0;
  // Whether the control itself is set visible (its window may still be hidden).
  virtual bool visible() const = 0;
  virtual void set_visible(bool visible) = 0;
  void show() { set_visible(true); }
  void hide() { set_visible(false); }
};

class Label : public Control {
 public:
  virtual std::string text() const = 0;
  virtual void set_text(const std::string& text) = 0;
};

class Button : public Control {
 public:
  virtual std::string text() const = 0;
  virtual void set_text(const std::string& text) = 0;
  // The handler of a click by the user.
  virtual void on_click(std::function<void()> handler) = 0;
  // Clicks the button as the user would: nothing while it is disabled or hidden.
  virtual void click() = 0;
};

// A button of the main window's tool strip; the active one marks the tab shown.
class ToolStripButton : public Button {
 public:
  virtual bool is_active() const = 0;
  virtual void set_is_active(bool active) = 0;
};

// A two-state button (the Status tab's pause/resume toggle, the problem list's show-dependencies
// box): a click flips the state, then calls the click handler, which reads the new state.
class ToggleButton : public Button {
 public:
  virtual bool is_toggled_on() const = 0;
  virtual void set_is_toggled_on(bool on) = 0;
};

// A label with one linked stretch of its text.
class LinkLabel : public Label {
 public:
  struct LinkArea {
    int start = 0;
    int length = 0;
    friend bool operator==(const LinkArea&, const LinkArea&) = default;
  };
  virtual LinkArea link_area() const = 0;
  virtual void set_link_area(LinkArea area) = 0;
  virtual bool link_visited() const = 0;
  virtual void set_link_visited(bool visited) = 0;
  // The handler of a click on the linked words.
  virtual void on_link_clicked(std::function<void()> handler) = 0;
  // Clicks the link as the user would (nothing while disabled, hidden or without a link).
  virtual void click_link() = 0;
};

// A control placed at a position of its parent (the tool strip's notch).
class PositionedControl : public Control {
 public:
  struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  virtual Point location() const = 0;
  virtual void set_location(Point location) = 0;
};

// One item of a native menu: a standard item (with a text, a click handler and possibly a submenu)
// or a separator.
class NativeMenu;
class NativeMenuItem : public Control {
 public:
  virtual bool is_separator() const = 0;
  virtual std::string text() const = 0;
  virtual void set_text(const std::string& text) = 0;
  virtual std::string tooltip() const = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  virtual void on_click(std::function<void()> handler) = 0;
  // Clicks the item as the user would: nothing for a separator, a disabled or hidden item, or an
  // item with a submenu.
  virtual void click() = 0;
  // The item's submenu, made empty on first use (DropDownItems).
  virtual NativeMenu& drop_down_items() = 0;
  virtual bool has_drop_down_items() const = 0;
};

// A native menu: its items in order (Items). The program names each item by its identifier.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
  virtual NativeMenuItem& add_item(const std::string& object_name, const std::string& text) = 0;
  virtual NativeMenuItem& add_separator(const std::string& object_name) = 0;
  virtual int item_count() const = 0;
  virtual NativeMenuItem& item(int index) = 0;
};

// The notification-area icon of the main window.
class TrayIcon {
 public:
  enum class ToolTipIcon { None, Info, Warning, Error };
  enum class MouseButton { Left, Right, Middle };

  virtual ~TrayIcon() = default;
  // Whether the desktop offers a notification area at all; without one the icon shows nothing and
  // the main window must be shown instead.
  virtual bool is_available() const = 0;
  // The name of the icon image shown (set through the form's set_tray_icon_state).
  virtual std::string icon_name() const = 0;
  // The text shown when the pointer rests on the icon: what the program is doing.
  virtual std::string tool_tip() const = 0;
  virtual void set_tool_tip(const std::string& text) = 0;
  virtual void show_balloon_tip(int timeout_ms, const std::string& title, const std::string& text,
                                ToolTipIcon icon) = 0;
  virtual void on_mouse_click(std::function<void(MouseButton)> handler) = 0;
  virtual void on_mouse_double_click(std::function<void(MouseButton)> handler) = 0;
  virtual void on_balloon_tip_clicked(std::function<void()> handler) = 0;
  // Clicks the balloon shown last as the user would (the handler runs; nothing without one).
  virtual void click_balloon_tip() = 0;
};

}  // namespace quarn::ui
