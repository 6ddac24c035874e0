// The web sign-in in the user's own browser (RFC 8252): a listener on 127.0.0.1 at a port the
// system chooses takes the final redirect, so the authorization URL names
// "http://127.0.0.1:<port>/redirect". The browser is opened with "xdg-open" and the URL as its one
// argument (an argument vector, never a shell). The listener serves one GET on the redirect path,
// answers it with a page that tells the user to go back to the program, and closes; requests for
// anything else are answered 404 and waited past (connections are read side by side, so a silent
// one holds up none). An attempt ends after 10 minutes without the
// redirect, or when cancel() is called.
//
// Where no browser opens, the attempt goes on when the options can show the address instead (a
// window the user copies it from, to open it in a browser of their own): the listener stays open,
// and the address the browser ended on, pasted back by the user, completes the attempt as the
// redirect itself would (a pasted text that is not this attempt's redirect is ignored). The window
// is closed when the attempt ends, whichever way.
//
// Owned by the caller of sign_in_with; one attempt at a time. Threads: the attempt runs on the
// caller's thread; cancel() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sign_in_front_end.h"
#include "os/unique_fd.h"

namespace quarn {

struct LoopbackSignInOptions {
  // Shows the URL to the user; false when it could not. None: open_url_in_browser ("xdg-open").
  std::function<bool(const std::string& url)> open_browser;
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
  // Where open_browser fails: shows the address for the user to copy, and a field for the address
  // the browser ended on, whose texts go to `paste` (from any thread, also after the attempt ended).
  // False when nothing could be shown. None: the attempt ends as without a browser.
  std::function<bool(const std::string& url, std::function<void(const std::string& pasted)> paste)> show_address;
  // Closes what show_address showed (called once the attempt ends; any thread).
  std::function<void()> close_address;
};

class LoopbackSignInFrontEnd final : public SignInFrontEnd {
 public:
  static constexpr std::string_view kRedirectPath = "/redirect";

  explicit LoopbackSignInFrontEnd(LoopbackSignInOptions options = {});
  ~LoopbackSignInFrontEnd() override;
  LoopbackSignInFrontEnd(const LoopbackSignInFrontEnd&) = delete;
  LoopbackSignInFrontEnd& operator=(const LoopbackSignInFrontEnd&) = delete;

  // Opens the listener (std::system_error when it cannot) and names its address.
  std::optional<std::string> redirect_uri() override;
  std::optional<std::string> obtain_final_redirect(const std::string& authorization_url) override;
  // Ends a waiting attempt (it answers none).
  void cancel();

 private:
  // Answers one request head; the redirect's URL when it was the redirect.
  std::optional<std::string> answer_request(int connection, std::string_view head);
  void close_listener();

  // The texts the user pastes, handed over from the window's thread; it may outlive the attempt.
  struct PasteBox {
    std::mutex mutex;  // a leaf; guards `texts`
    std::vector<std::string> texts;
    os::UniqueFd event;  // an eventfd, written for each text
  };
  // A pasted text that is this attempt's redirect, if any arrived.
  std::optional<std::string> take_pasted_redirect();

  LoopbackSignInOptions options_;
  std::shared_ptr<PasteBox> paste_box_ = std::make_shared<PasteBox>();
  os::UniqueFd listener_;
  os::UniqueFd cancel_event_;  // an eventfd
  std::uint16_t port_ = 0;
};

}  // namespace quarn
