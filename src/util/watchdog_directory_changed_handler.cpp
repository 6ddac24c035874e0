/*
 * Forwards each dispatched folder path unchanged to one callback.
 */
#include "util/watchdog_directory_changed_handler.h"

#include "desktop_utils/errors.h"

namespace quarn {

WatchdogDirectoryChangedHandler::WatchdogDirectoryChangedHandler(ClientCallback client_callback)
    : client_callback_(std::move(client_callback)) {
  // An empty std::function would otherwise throw only at the first dispatch, far from its cause.
  if (!client_callback_) throw ValueError("client_callback must be set");
}

void WatchdogDirectoryChangedHandler::dispatch(const std::string& changed_sys_path) {
  client_callback_(changed_sys_path);
}

}  // namespace quarn
