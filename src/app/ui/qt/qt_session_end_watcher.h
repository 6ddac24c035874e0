// The end of the desktop session as the system tells it: logind's "PrepareForShutdown" signal
// (org.freedesktop.login1.Manager on the system bus) with the value true, just before the system
// shuts down or reboots. The tray application closes its windows for good then and ends in order
// (SIGTERM, which the system sends next, is handled by the application delegate). This header
// names no Qt type.
//
//   auto watcher = watch_session_end([&ui] { ui.handle_session_end(); });
//
// Threads: made, used and destroyed on the UI thread; the callback runs there, at most once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn::ui {

class SessionEndWatcher {
 public:
  virtual ~SessionEndWatcher() = default;
  // Whether the bus was reached and the signal is watched (false where there is no system bus:
  // logged, the program still ends in order on SIGTERM).
  virtual bool is_watching() const = 0;
};

// Watches the system bus, or the bus at `bus_address` (tests: a private bus).
std::unique_ptr<SessionEndWatcher> watch_session_end(std::function<void()> on_session_end,
                                                     std::optional<std::string> bus_address = std::nullopt);

}  // namespace quarn::ui
