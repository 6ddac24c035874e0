// The desktop program at a start whose sync folder's disk is not there: it tells the user that it
// waits for the folder, a dismissal of the alert leaves it running, and the folder syncs once it is
// back. The alert is closed as a person closes it, on the private X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

// Takes the desktop program through a start with the sync folder's parent directory renamed away,
// with X protocol calls in place of the person at the alert. A first run of the command-line
// client syncs the folder and ends, and only then does the directory disappear. The log tells the
// test where the desktop program stands: the alert's line first, and the start of the framework
// once the directory is back. The helpers pick out dialogs by their window type and send them a
// close message; each call opens a connection of its own, so the test can poll with it.
xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The property is read as a list, since a window may name several types in order of preference.
// The request's length counts 4-byte units, so at most 32 atoms are looked at. A property that is
// absent or not of type ATOM comes back with no value, which gives false.
bool has_atom(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t wanted) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ATOM, 0, 32), nullptr);
  if (reply == nullptr) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  // The length is in bytes: 8 bytes are 2 atoms.
  const int count = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_atom_t));
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || atoms[i] == wanted;
  // The atoms lie inside the reply, so it is freed only after the search.
  std::free(reply);
  return found;
}

// Asks every dialog shown on the display to close, as its close box does; how many it asked.
int close_the_dialogs(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
  // object still has to be disconnected.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return 0;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The iterator starts at screen 0 and is moved on to the one the display string names: for
  // ":5.1" it moves once.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  const xcb_atom_t window_type = intern(connection, "_NET_WM_WINDOW_TYPE");
  const xcb_atom_t dialog = intern(connection, "_NET_WM_WINDOW_TYPE_DIALOG");
  const xcb_atom_t protocols = intern(connection, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = intern(connection, "WM_DELETE_WINDOW");
  int asked = 0;
  if (xcb_query_tree_reply_t* tree =
          xcb_query_tree_reply(connection, xcb_query_tree(connection, screens.data->root), nullptr)) {
    const xcb_window_t* windows = xcb_query_tree_children(tree);
    // Only direct children of the root are looked at, which finds the dialogs as long as no window
    // manager has put them inside frames of its own.
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, windows[i]), nullptr);
      // A window may go away between the tree query and this one; the missing reply then counts as
      // not shown.
      const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!shown || !has_atom(connection, windows[i], window_type, dialog)) continue;
      // A WM_PROTOCOLS message that carries WM_DELETE_WINDOW asks the program to close the window
      // itself, so its own handling of a dismissal runs.
      xcb_client_message_event_t close{};
      close.response_type = XCB_CLIENT_MESSAGE;
      close.format = 32;
      close.window = windows[i];
      close.type = protocols;
      close.data.data32[0] = delete_window;
      close.data.data32[1] = XCB_CURRENT_TIME;
      // With an empty event mask the event goes to the client that created the window, whatever
      // events it has selected.
      xcb_send_event(connection, 0, windows[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
      ++asked;
    }
    std::free(tree);
  }
  // Requests wait in a buffer; without the flush the close messages could be lost at the
  // disconnect.
  xcb_flush(connection);
  xcb_disconnect(connection);
  return asked;
}

TEST_F(ClientProgramTest, TheDesktopProgramSaysItWaitsForAMissingSyncFolderAndGoesOnOnceTheAlertIsDismissed) {
  const fs::path media = home_ / "media";
  const fs::path disk = media / "disk";
  const fs::path folder = disk / "Quarn Sync";
  fs::create_directories(disk);
  // The administrator's place for the sync folder, on the "disk".
  const Environment machine = environment_with_sync_folder_chosen_by_the_administrator(folder);
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       machine, password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    cli.send_signal(SIGTERM);
    ASSERT_EQ(cli.wait().exit_code, 0);
  }
  const fs::path unplugged = media / "unplugged";
  // A rename keeps the folder's inode and contents, so what comes back later is the same folder
  // and not a new one.
  fs::rename(disk, unplugged);

  Environment desktop_environment = environment_with_display();
  if (!x_display_) GTEST_SKIP() << "Xvfb is not installed: no dialog can be closed";
  // Names the display environment already sets keep their values; the others, such as the
  // administrator's choice of folder, are filled in.
  for (const auto& [name, value] : machine) {
    if (!desktop_environment.contains(name)) desktop_environment[name] = value;
  }
  fs::remove(log_);
  RunningProgram desktop(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", log_.string()},
                         desktop_environment);
  ASSERT_TRUE(eventually_reading(desktop, [&] { return logged(log_, "Notifying desktop alert SyncRootFolderMissingDesktopAlert"); }))
      << desktop.err() << read_file(log_);
  const std::string log = read_file(log_);
  // Cut to the alert's own line, so that other log text can neither satisfy nor spoil the two
  // checks.
  const std::string shown = log.substr(log.find("Notifying desktop alert SyncRootFolderMissingDesktopAlert"));
  const std::string alert = shown.substr(0, shown.find('\n'));
  EXPECT_THAT(alert, HasSubstr("Please restore the directory if possible. Quarn Sync resumes syncing once it is back."));
  EXPECT_THAT(alert, Not(HasSubstr("will now exit")));

  // The log line may come before the window is on the screen, so the request is repeated until at
  // least one dialog was there to ask.
  ASSERT_TRUE(eventually_reading(desktop, [&] { return close_the_dialogs(x_display_->display()) > 0; }));
  // Closed: no dialog is left to ask.
  ASSERT_TRUE(eventually_reading(desktop, [&] { return close_the_dialogs(x_display_->display()) == 0; }));
  fs::rename(unplugged, disk);
  ASSERT_TRUE(eventually_reading(desktop, [&] { return logged(log_, "Starting the sync framework..."); }, 120s))
      << desktop.err() << read_file(log_);
  // Uploaded only after the restart of syncing, so its arrival shows that the engine works on the
  // returned folder.
  service_->upload_file(user_, 0, "after.txt", "synced after");
  EXPECT_TRUE(eventually_reading(desktop, [&] { return read_file(folder / "after.txt") == "synced after"; }));
  EXPECT_THAT(read_file(log_), Not(HasSubstr("Dispatching RequestSyncShutdownNotification")));
  desktop.send_signal(SIGTERM);
  EXPECT_EQ(desktop.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
