/*
 * Checks menu items and the menus that hold them as plain data, with no toolkit involved. An item
 * takes a title, an identifier and options, where the title and the hidden flag may be a value or
 * a function. A menu keeps shared pointers to its items, so a lookup by identifier gives back the
 * very object that was put in.
 */
#include "app/ui/menu.h"

#include <gtest/gtest.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn::ui {
namespace {

TEST(MenuTest, TitlesAndHiddenFlagsThatAreFunctionsAreReadAnew) {
  int count = 0;
  bool hide = false;
  StandardMenuItem item([&] { return "Error Syncing " + std::to_string(count) + " Files"; }, "ALERT",
                        {.hidden = std::function<bool()>([&] { return hide; })});
  EXPECT_EQ(item.title(), "Error Syncing 0 Files");
  count = 3;
  hide = true;
  EXPECT_EQ(item.title(), "Error Syncing 3 Files");
  EXPECT_TRUE(item.hidden());
  // A plain value replaces the function, so count and hide no longer matter.
  item.set_title(std::string("Fixed"));
  item.set_hidden(false);
  EXPECT_EQ(item.title(), "Fixed");
  EXPECT_FALSE(item.hidden());
}

TEST(MenuTest, ItemsKeepTheirOptionsAndCopiesAreIndependent) {
  int clicks = 0;
  auto submenu = std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{
      std::make_shared<StandardMenuItem>(std::string("Send Logs to Support"), "SEND_LOGS")});
  StandardMenuItem help(std::string("Help"), "HELP", {.tooltip = "tip", .enabled = false, .submenu = submenu});
  EXPECT_EQ(help.tooltip(), "tip");
  EXPECT_FALSE(help.enabled());
  // With no action given, action() returns something that tests false, so callers must check it
  // before calling.
  EXPECT_FALSE(help.action());
  EXPECT_EQ(help.submenu(), submenu);

  StandardMenuItem pause(std::string("Pause"), "PAUSE", {.action = [&] { ++clicks; }});
  auto resume = pause.copy();
  resume->set_title(std::string("Resume"));
  resume->set_action([&] { clicks += 10; });
  pause.action()();
  resume->action()();
  // 1 from the original and 10 from the copy; an action shared by both would give 20.
  EXPECT_EQ(clicks, 11);
  EXPECT_EQ(pause.title(), "Pause");

  SeparatorMenuItem separator("PRE_QUIT");
  EXPECT_EQ(separator.title(), "---");
  EXPECT_FALSE(separator.hidden());
}

TEST(MenuTest, AMenuHoldsOnlyItemsAndFindsThemByIdentifier) {
  auto quit = std::make_shared<StandardMenuItem>(std::string("Quit"), "QUIT");
  Menu menu({std::make_shared<SeparatorMenuItem>("PRE_QUIT"), quit});
  EXPECT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu.find("QUIT"), quit);
  EXPECT_EQ(menu.find("LOGOUT"), nullptr);
  EXPECT_THROW(Menu({quit, nullptr}), AssertionError);
  EXPECT_THROW(menu.append(nullptr), AssertionError);
  EXPECT_THROW(menu.set_items({nullptr}), AssertionError);
  // The rejected append and set_items left the two items in place.
  EXPECT_EQ(menu.size(), 2u);
}

TEST(MenuTest, TrayMenuIdentifiersAreTheirNames) {
  EXPECT_EQ(TrayMenuStateIdentifiers::APP_VERSION, "APP_VERSION");
  EXPECT_EQ(enum_size<TrayMenuStateIdentifiers>(), 18u);
}

}  // namespace
}  // namespace quarn::ui
