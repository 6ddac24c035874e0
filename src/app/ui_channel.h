// The external UI channel, as the application object sees it: the channel itself (ipc::SyncUIIPC)
// lives above the application, which makes it through the factory the program hands it. It exists
// only while `ipc.enable_external_ui` is on: the start of sync makes and starts it once the
// framework controller exists (a later start of sync replaces it), and the shutdown stops it after
// the framework.
//
// Owned by the application object; `start` on the starting thread, `stop` from the shutdown's
// thread, which may be the channel's own serving thread (a `quit` from the UI process).
#pragma once

#include <functional>
#include <memory>

namespace quarn {

class SyncFrameworkController;

class UIChannel {
 public:
  virtual ~UIChannel() = default;
  // Serves the UI process's requests and launches it (when asked to).
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Makes the channel over the framework controller; `launch`: start the UI process (off with
// --no-launch-ui); `quit`: what the UI process's `quit` does (the application's orderly shutdown,
// which ends the process). Raises when the channel cannot be made.
using UIChannelFactory = std::function<std::shared_ptr<UIChannel>(
    std::shared_ptr<SyncFrameworkController> controller, bool launch, std::function<void()> quit)>;

}  // namespace quarn
