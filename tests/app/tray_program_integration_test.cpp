// The desktop program's tray icon in a notification area on the session bus (the StatusNotifierItem
// protocol, as KDE's and most panels speak it), against the loopback service: an area that starts
// after the program gets the icon, and again when it goes and comes back; the icon's menu, read and
// clicked as a panel does, signs the user in from "Log in to ..."; an area that is there at the
// start gets one icon, Qt's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/client_program_fixture.h"
#include "support/private_bus.h"
#include "support/run_program.h"
#include "support/stand_in_notification_area.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::built_program_path;
using test_support::PrivateBus;
using test_support::RunningProgram;
using test_support::StandInNotificationArea;
using namespace test_support::client_program;

constexpr const char* kLoginItem = "Log in to Quarn Sync";

// The label as the user reads it, without the menu protocol's mnemonic marks.
std::string shown(const std::string& label) {
  std::string text;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    text += label[i];
  }
  return text;
}

std::optional<StandInNotificationArea::MenuItem> item_labelled(const std::vector<StandInNotificationArea::MenuItem>& menu,
                                                               const std::string& label) {
  const auto found = std::find_if(menu.begin(), menu.end(), [&](const auto& item) { return shown(item.label) == label; });
  if (found == menu.end()) return std::nullopt;
  return *found;
}

std::string labels(const std::vector<StandInNotificationArea::MenuItem>& menu) {
  std::string text;
  for (const auto& item : menu) text += "[" + item.label + (item.visible ? "" : " (hidden)") + "] ";
  return text;
}

std::size_t lines_in(const fs::path& file) {
  const std::string text = test_support::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A signed-out user's desktop program with a display and a session bus of the test's own, on which
// no notification area runs yet; the embedded browser is missing, so the sign-in page opens in the
// system browser: an "xdg-open" on PATH that notes each address it is given and, once the test
// lets it, fetches it as a browser would follow its redirects (back to the program's listener).
class TrayProgramTest : public test_support::client_program::ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    const fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    write_file(bin / "xdg-open",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n"
               "[ -e '" + browser_may_sign_in_.string() + "' ] || exit 0\n"
               "( curl -s -o /dev/null -L --max-time 60 --cacert '" + (home_ / "install" / "cacert.pem").string() +
               "' \"$1\" ) </dev/null >/dev/null 2>&1 &\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    environment_ = environment_with_display();
    environment_["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    environment_["PATH"] = bin.string() + ":/usr/bin:/bin";
    environment_["QTWEBENGINEPROCESS_PATH"] = (home_ / "no-helper" / "QtWebEngineProcess").string();
    environment_["QTWEBENGINE_DISABLE_SANDBOX"] = std::nullopt;
  }

  std::unique_ptr<RunningProgram> start_signed_out() {
    auto program = std::make_unique<RunningProgram>(built_program_path("quarn-sync"),
                                                    std::vector<std::string>{"-o", service_overrides(), "-lf", log_.string()},
                                                    environment_);
    EXPECT_TRUE(eventually_reading(*program, [&] {
      return logged(log_, "UI Manager state machine transitioning from NOT_STARTED with event LOGIN_STARTED");
    })) << program->err() << read_file(log_);
    return program;
  }

  // The service of the item that registered last with `area`, once one has.
  std::optional<std::string> registered_item(RunningProgram& program, StandInNotificationArea& area) {
    if (!eventually_reading(program, [&] { return !area.registered_items().empty(); })) return std::nullopt;
    return area.registered_items().back();
  }

  PrivateBus bus_;
  Environment environment_;
  fs::path opened_ = home_ / "opened-addresses";
  fs::path browser_may_sign_in_ = home_ / "browser-may-sign-in";
};

TEST_F(TrayProgramTest, ANotificationAreaOnTheBusThatStartsLaterGetsTheIconEachTimeItComes) {
  std::unique_ptr<RunningProgram> program = start_signed_out();
  ASSERT_FALSE(HasFailure());
  for (const char* round : {"an area that starts after the program", "the area again, after it went"}) {
    SCOPED_TRACE(round);
    StandInNotificationArea area(bus_.address());
    ASSERT_TRUE(area.started());
    const std::optional<std::string> item = registered_item(*program, area);
    ASSERT_TRUE(item) << read_file(log_);
    // The icon comes with its state (signed out), its tool tip and its menu.
    EXPECT_EQ(area.item_text(*item, "IconName"), "quarn-sync-toolbar-offline");
    EXPECT_THAT(area.item_text(*item, "ToolTip"), ::testing::HasSubstr("Quarn Sync"));
    const auto menu = area.menu_of(*item);
    const auto login = item_labelled(menu, kLoginItem);
    ASSERT_TRUE(login) << labels(menu);
    EXPECT_TRUE(login->visible && login->enabled) << labels(menu);
  }
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait().exit_code, 0);
}

// An area that is there when the program starts takes Qt's own icon on the bus, and only that one.
TEST_F(TrayProgramTest, ANotificationAreaOnTheBusAtTheStartGetsOneIconWithItsMenu) {
  StandInNotificationArea area(bus_.address());
  ASSERT_TRUE(area.started());
  std::unique_ptr<RunningProgram> program = start_signed_out();
  ASSERT_FALSE(HasFailure());
  const std::optional<std::string> item = registered_item(*program, area);
  ASSERT_TRUE(item) << read_file(log_);
  EXPECT_TRUE(eventually_reading(*program, [&] { return item_labelled(area.menu_of(*item), kLoginItem).has_value(); }))
      << labels(area.menu_of(*item));
  EXPECT_EQ(area.registered_items().size(), 1u);
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait().exit_code, 0);
}

// A user who synced on this machine before (the sync folder is chosen, so no welcome tour comes
// first) and whose stored session is gone.
TEST_F(TrayProgramTest, LogInFromTheTrayMenuOpensTheSignInPageAndACompletedSignInStartsSync) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  // The session was stored in the keyring of the test's own session, or in the encrypted file,
  // which goes: the desktop program on the bus of its own finds neither.
  fs::remove(home_ / ".local/share/Quarn Sync/credentials.enc");
  service_->auto_approve(login_);
  std::unique_ptr<RunningProgram> program = start_signed_out();
  ASSERT_FALSE(HasFailure());
  StandInNotificationArea area(bus_.address());
  ASSERT_TRUE(area.started());
  const std::optional<std::string> item = registered_item(*program, area);
  ASSERT_TRUE(item) << read_file(log_);
  // The sign-in pane's own first attempt has opened the browser (which did not sign in).
  ASSERT_TRUE(eventually_reading(*program, [&] { return lines_in(opened_) >= 1; })) << read_file(log_);
  const std::size_t opened_before = lines_in(opened_);

  const auto menu = area.menu_of(*item);
  const auto login = item_labelled(menu, kLoginItem);
  ASSERT_TRUE(login) << labels(menu);
  write_file(browser_may_sign_in_, "");
  ASSERT_TRUE(area.click(*item, login->id));

  // The pane loads the sign-in address again: the browser gets the service's authorize page.
  ASSERT_TRUE(eventually_reading(*program, [&] { return lines_in(opened_) > opened_before; })) << read_file(log_);
  EXPECT_THAT(read_file(opened_), ::testing::HasSubstr("/api/oauth2/authorize"));
  EXPECT_TRUE(eventually_reading(*program, [&] { return logged(log_, "Starting the sync framework..."); }))
      << read_file(log_);
  // Signed in, the menu offers no sign-in any more.
  EXPECT_TRUE(eventually_reading(*program, [&] {
    const auto now = item_labelled(area.menu_of(*item), kLoginItem);
    return now && !now->visible;
  })) << labels(area.menu_of(*item));

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
