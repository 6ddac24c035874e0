// The UI port's window for a sign-in that no browser here can show (no embedded browser, and the
// system browser did not open): it says why, shows the sign-in page's address for the user to copy
// into a browser of their own, and takes the address that browser ended on, pasted back.
//
// Threads: every operation, and the callback, on the UI thread only (the port's rule).
#pragma once

#include <functional>
#include <string>

namespace quarn::ui {

class SignInAddressPane {
 public:
  virtual ~SignInAddressPane() = default;
  // Shows the window (again, with new texts, when open). `pasted` gets each text the user pastes
  // and sends.
  virtual void open(const std::string& address, const std::string& reason,
                    std::function<void(const std::string& text)> pasted) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
};

}  // namespace quarn::ui
