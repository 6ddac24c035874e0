// A private X server (Xvfb) for the tests of the tray application: a real display the Qt
// programs connect to, on a display number the server picks itself. Owned by one test; the
// server is ended when the object goes.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "os/process.h"

namespace quarn::test_support {

class XDisplay {
 public:
  // Starts Xvfb and waits until it accepts clients; none when Xvfb is not installed, or when it does
  // not start here (said on standard error). Throws std::runtime_error when no pipe can be made.
  static std::optional<XDisplay> start();

  XDisplay(XDisplay&& other) noexcept
      : server_(std::exchange(other.server_, std::nullopt)), display_(std::move(other.display_)) {}
  XDisplay& operator=(XDisplay&&) = delete;
  ~XDisplay();

  // The value of DISPLAY for the clients, e.g. ":7".
  const std::string& display() const { return display_; }

 private:
  XDisplay(os::ChildProcess server, std::string display) : server_(std::move(server)), display_(std::move(display)) {}

  std::optional<os::ChildProcess> server_;
  std::string display_;
};

}  // namespace quarn::test_support
