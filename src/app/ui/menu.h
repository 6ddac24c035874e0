// The abstract menu model shared by the notification-area menu and the file manager's context
// menu: a Menu is an ordered list of items; an item has a title, an identifier (unique within one
// menu, matching items across menus) and a hidden flag, each title and hidden flag either a value
// or a function called on every read.
//
// A platform menu copies these items onto its native items. Items are not synchronised: whoever
// shares an item between threads guards it (the context-menu service under its status lock, the
// tray menu by building its states once and reading them on the UI thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_utils/enum.h"

namespace quarn::ui {

class Menu;

class MenuItem {
 public:
  using Title = std::variant<std::string, std::function<std::string()>>;
  using Hidden = std::variant<bool, std::function<bool()>>;

  virtual ~MenuItem() = default;

  // The title and the hidden flag as of now (functions are called).
  std::string title() const;
  bool hidden() const;
  const std::string& identifier() const { return identifier_; }

  void set_title(Title title) { title_ = std::move(title); }
  void set_hidden(Hidden hidden) { hidden_ = std::move(hidden); }

 protected:
  MenuItem(Title title, std::string identifier, Hidden hidden)
      : title_(std::move(title)), identifier_(std::move(identifier)), hidden_(std::move(hidden)) {}
  MenuItem(const MenuItem&) = default;

 private:
  Title title_;
  std::string identifier_;
  Hidden hidden_;
};

class StandardMenuItem final : public MenuItem {
 public:
  using Action = std::function<void()>;

  struct Options {
    std::optional<std::string> tooltip = std::nullopt;
    bool enabled = true;
    Hidden hidden = false;
    Action action = {};
    std::shared_ptr<Menu> submenu = nullptr;
  };

  StandardMenuItem(Title title, std::string identifier);
  StandardMenuItem(Title title, std::string identifier, Options options);
  // A copy whose later changes leave this item alone (the submenu is shared).
  std::shared_ptr<StandardMenuItem> copy() const { return std::make_shared<StandardMenuItem>(*this); }

  const std::optional<std::string>& tooltip() const { return tooltip_; }
  bool enabled() const { return enabled_; }
  // Empty when the item does nothing when clicked.
  const Action& action() const { return action_; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }

  void set_tooltip(std::optional<std::string> tooltip) { tooltip_ = std::move(tooltip); }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  void set_action(Action action) { action_ = std::move(action); }

 private:
  std::optional<std::string> tooltip_;
  bool enabled_;
  Action action_;
  std::shared_ptr<Menu> submenu_;
};

class SeparatorMenuItem final : public MenuItem {
 public:
  static constexpr std::string_view kTitle = "---";
  explicit SeparatorMenuItem(std::string identifier, Hidden hidden = false)
      : MenuItem(std::string(kTitle), std::move(identifier), std::move(hidden)) {}
};

// An ordered list of items; only items (never empty pointers) are accepted.
class Menu {
 public:
  Menu() = default;
  // AssertionError when an item is empty.
  explicit Menu(std::vector<std::shared_ptr<MenuItem>> items);

  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  void set_items(std::vector<std::shared_ptr<MenuItem>> items);
  void append(std::shared_ptr<MenuItem> item);
  std::size_t size() const { return items_.size(); }
  const std::shared_ptr<MenuItem>& operator[](std::size_t index) const { return items_.at(index); }
  // The first item with that identifier, or null.
  std::shared_ptr<MenuItem> find(std::string_view identifier) const;

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// The identifiers of the notification-area menu's items.
QUARN_ENUM(TrayMenuStateIdentifiers, std::string_view, LOGIN, SUPPORT, SEND_LOGS, HELP, SYNC_STATE, ALERT, REMAINING,
           PRE_PAUSE, PAUSE, PRE_OPEN, OPEN_FOLDER, OPEN_SITE, PRE_PREFERENCES, PREFERENCES, PRE_QUIT, QUIT, LOGOUT,
           APP_VERSION);

}  // namespace quarn::ui
