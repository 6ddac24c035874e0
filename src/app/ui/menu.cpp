/*
 * Implements the menu model: items whose title and hidden flag are resolved on each read, and an
 * ordered list that refuses empty pointers. Every way of putting items into a `Menu` checks them
 * first or at construction, so `find` can dereference each item without a null test.
 */
#include "app/ui/menu.h"

#include "desktop_utils/quarn_assert.h"

namespace quarn::ui {

namespace {

void assert_items(const std::vector<std::shared_ptr<MenuItem>>& items) {
  for (const auto& item : items) quarn_assert(item != nullptr, "A menu holds only menu items");
}

}  // namespace

std::string MenuItem::title() const {
  // The function is called on each read and its result is not kept, so two reads in a row may
  // differ.
  if (const auto* function = std::get_if<std::function<std::string()>>(&title_)) return (*function)();
  return std::get<std::string>(title_);
}

bool MenuItem::hidden() const {
  if (const auto* function = std::get_if<std::function<bool()>>(&hidden_)) return (*function)();
  return std::get<bool>(hidden_);
}

StandardMenuItem::StandardMenuItem(Title title, std::string identifier)
    : StandardMenuItem(std::move(title), std::move(identifier), Options{}) {}

StandardMenuItem::StandardMenuItem(Title title, std::string identifier, Options options)
    : MenuItem(std::move(title), std::move(identifier), std::move(options.hidden)),
      tooltip_(std::move(options.tooltip)),
      enabled_(options.enabled),
      action_(std::move(options.action)),
      submenu_(std::move(options.submenu)) {}

// Checks the member, not the parameter, which has already been moved from.
Menu::Menu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) { assert_items(items_); }

void Menu::set_items(std::vector<std::shared_ptr<MenuItem>> items) {
  // Checked before the move, so a refused list leaves the present items in place.
  assert_items(items);
  items_ = std::move(items);
}

void Menu::append(std::shared_ptr<MenuItem> item) {
  quarn_assert(item != nullptr, "A menu holds only menu items");
  items_.push_back(std::move(item));
}

std::shared_ptr<MenuItem> Menu::find(std::string_view identifier) const {
  // Looks at this menu's own items, hidden ones included, and not into submenus; with duplicate
  // identifiers the first wins.
  for (const auto& item : items_) {
    if (item->identifier() == identifier) return item;
  }
  return nullptr;
}

}  // namespace quarn::ui
