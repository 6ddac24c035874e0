/*
 * Acts as the tray manager over its own X connection: start() connects, creates a window, takes
 * the tray selection and announces it, and dock_requested() later drains the event queue looking
 * for a dock message. The connection passes to the object only once setup has succeeded; until
 * then a failed step closes it on return.
 */
#include "fake_system_tray.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quarn::ui::testing {

namespace {

constexpr std::uint32_t kRequestDock = 0;  // the tray protocol's SYSTEM_TRAY_REQUEST_DOCK

// Waits for the server's reply. The 0 asks for the atom to be created if missing, so XCB_ATOM_NONE
// means the request failed, not that the name was unknown.
xcb_atom_t intern(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

struct FakeSystemTray::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t opcode = XCB_ATOM_NONE;
  // xcb_connect returns an object even when it fails, and that one needs disconnecting too.
  // Closing also makes the server destroy the window and give up the selection.
  ~Connection() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

std::unique_ptr<FakeSystemTray> FakeSystemTray::start() {
  auto link = std::make_unique<Connection>();
  int screen_number = 0;
  link->connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(link->connection) != 0) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(link->connection));
  // For display :0.1 the screen number is 1, so the iterator steps once.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return nullptr;
  const xcb_screen_t* screen = screens.data;

  link->window = xcb_generate_id(link->connection);
  xcb_create_window(link->connection, XCB_COPY_FROM_PARENT, link->window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const xcb_atom_t selection = intern(link->connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
  const xcb_atom_t manager = intern(link->connection, "MANAGER");
  link->opcode = intern(link->connection, "_NET_SYSTEM_TRAY_OPCODE");
  if (selection == XCB_ATOM_NONE || manager == XCB_ATOM_NONE || link->opcode == XCB_ATOM_NONE) return nullptr;
  // Ownership comes before the announcement, because clients react to it by looking up the
  // selection's owner.
  xcb_set_selection_owner(link->connection, link->window, selection, XCB_CURRENT_TIME);

  // The announcement every client of the screen watches for: a new tray manager is here.
  xcb_client_message_event_t announcement;
  // The event is sent as raw bytes, so its unused fields must not hold stack contents.
  std::memset(&announcement, 0, sizeof announcement);
  announcement.response_type = XCB_CLIENT_MESSAGE;
  announcement.format = 32;
  announcement.window = screen->root;
  announcement.type = manager;
  announcement.data.data32[0] = XCB_CURRENT_TIME;
  announcement.data.data32[1] = selection;
  announcement.data.data32[2] = link->window;
  xcb_send_event(link->connection, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&announcement));
  // Requests are buffered; without the flush the announcement could stay unsent.
  xcb_flush(link->connection);
  return std::unique_ptr<FakeSystemTray>(new FakeSystemTray(std::move(link)));
}

FakeSystemTray::FakeSystemTray(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Defined here because the unique_ptr needs the complete Connection type to delete it.
FakeSystemTray::~FakeSystemTray() = default;

bool FakeSystemTray::dock_requested() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->connection)) {
    // The top bit marks events sent by another client: a client message, 33, arrives as 161 and
    // the mask restores 33.
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // The opcode is the second value, after the timestamp. Once set, the flag stays set for
      // later calls.
      if (message->type == connection_->opcode && message->data.data32[1] == kRequestDock) dock_requested_ = true;
    }
    std::free(event);
  }
  return dock_requested_;
}

}  // namespace quarn::ui::testing
