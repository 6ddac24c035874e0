// The handler to schedule on a `LocalFSObserver` when a component only needs to hear that
// something changed in a folder: it passes the changed folder's path to the component's callback.
//
// The callback runs on the observer's thread and must hand the work over (set an event, queue the
// path); an exception it raises ends the observer through the unhandled-exception path. The
// handler keeps nothing but the callback; any thread may hold it.
#pragma once

#include <functional>
#include <string>

#include "util/file_system_event_handler.h"

namespace quarn {

class WatchdogDirectoryChangedHandler : public FileSystemEventHandler {
 public:
  using ClientCallback = std::function<void(const std::string& changed_sys_path)>;

  // An empty callback fails with `ValueError` "client_callback must be set".
  explicit WatchdogDirectoryChangedHandler(ClientCallback client_callback);

  void dispatch(const std::string& changed_sys_path) override;

 private:
  ClientCallback client_callback_;
};

}  // namespace quarn
