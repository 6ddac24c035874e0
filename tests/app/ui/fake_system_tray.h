// A notification area for tests on a private X server: it takes the screen's system-tray selection,
// announces itself as the tray manager, and records the icons that ask to be docked. It docks
// nothing; it only answers whether a program's icon came to it. Owned by one test, on its thread.
#pragma once

#include <memory>

namespace quarn::ui::testing {

class FakeSystemTray {
 public:
  // Connects to $DISPLAY and becomes its tray manager; none without an X server to talk to.
  static std::unique_ptr<FakeSystemTray> start();
  ~FakeSystemTray();
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

  // Reads what has arrived (without waiting): whether an icon has asked to be docked so far.
  bool dock_requested();

 private:
  struct Connection;
  explicit FakeSystemTray(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
  bool dock_requested_ = false;
};

}  // namespace quarn::ui::testing
