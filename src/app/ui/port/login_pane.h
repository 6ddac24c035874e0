// The UI port's sign-in pane: a window with an embedded web browser that shows the service's
// authorization page, reports its navigations, and is driven by the sign-in controller
// (app/ui/login_view_controller). Implemented over Qt WebEngine (app/ui/qt/qt_login_view) and by
// the fakes of the tests.
//
// Threads: every operation, and every callback the pane makes, runs on the UI thread only (the
// port's rule); the controller carries calls from other threads through the Dispatcher.
//
// Ownership: the controller owns its pane. `open` may be called again after `close` (a new
// browser, with new settings); callbacks set by `open` are dropped by `close`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/port/forms.h"

namespace quarn::ui {

struct LoginPaneCallbacks {
  // A navigation of the main frame starts (after any redirect).
  std::function<void(const std::string& url)> navigating;
  // A navigation of the main frame completed; also a navigation to the final redirect address,
  // which the pane stops before it loads (its URL carries the code, which no page is to see).
  std::function<void(const std::string& url)> navigated;
  // A navigation failed (the address cannot be reached, its certificate was refused, an HTTP error
  // page): the URL, the engine's error code and the frame ("main"). A refused certificate has a code
  // for which is_certificate_error holds.
  std::function<void(const std::string& url, int status_code, const std::string& frame)> navigate_error;
  // The page started a download. The pane never saves it: it hands over the address and, where its
  // engine shows them, the response's header lines (one "name: value" per line).
  std::function<void(const std::string& url, const std::optional<std::string>& http_response_headers)>
      file_downloading;
  // The user tries to close the window; the window stays open.
  std::function<void()> window_closing;
  // The pane's browser cannot go on (its page process ended): it asks for the fall-back browser.
  std::function<void(const std::string& reason)> switch_to_fallback;
};

struct LoginPaneSettings {
  std::string window_title;
  // The User-Agent of every request; empty: the engine's own.
  std::string user_agent;
  // The folder of the browser's persistent profile (cookies, cache); none: a profile kept in
  // memory only, forgotten when the pane closes.
  std::optional<std::filesystem::path> profile_folder;
  // Navigations to addresses that begin with this text are the final redirect: reported through
  // `navigated` and stopped.
  std::string final_redirect_prefix;
  // What the page's device-trust question (window.external.CheckDeviceTrust) answers.
  std::string device_trust_answer;
  // The CA bundle the program's HTTPS requests trust. A server certificate the browser's own trust
  // store refuses for its unknown authority is accepted when its chain verifies against this file
  // for the page's host; every other certificate error is refused. None: the browser's store alone.
  std::optional<std::filesystem::path> trusted_ca_bundle;
};

// Whether a navigation error code of the pane is a refused certificate (the engine's codes from
// -200 to -299).
inline bool is_certificate_error(int status_code) { return status_code <= -200 && status_code > -300; }

class LoginPane {
 public:
  virtual ~LoginPane() = default;
  // Shows the window with a new browser.
  virtual void open(LoginPaneCallbacks callbacks, LoginPaneSettings settings) = 0;
  // Hides the window and ends its browser (nothing when not open).
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual void navigate(const std::string& url) = 0;
  // Loads one of the program's local pages by name ("network_error.html", "updating.html").
  virtual void navigate_to_resource(const std::string& resource) = 0;
  // Runs the script in the page shown.
  virtual void inject_javascript(const std::string& script) = 0;
  // The window, as the owner of dialogs; none while not open.
  virtual Form* view() = 0;
};

}  // namespace quarn::ui
