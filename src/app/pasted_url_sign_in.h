// The web sign-in without a browser on this machine (a terminal, a remote session): the
// authorization URL is printed, the user opens it in any browser, signs in, and pastes back the
// address of the service's final page ("api.redirect_url" with the code and state), which is read
// from standard input. A line that is not such an address is refused with a hint and asked for
// again; the end of input gives up.
//
// Owned by the caller of sign_in_with; runs on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/sign_in_front_end.h"

namespace quarn {

struct PastedUrlSignInOptions {
  // None: standard output (flushed after each text).
  std::function<void(std::string_view text)> write;
  // One line without its end, or none at the end of input. None: standard input.
  std::function<std::optional<std::string>()> read_line;
  int attempts = 3;  // lines read before giving up
};

class PastedUrlSignInFrontEnd final : public SignInFrontEnd {
 public:
  explicit PastedUrlSignInFrontEnd(PastedUrlSignInOptions options = {});

  // The service's own final page.
  std::optional<std::string> redirect_uri() override { return std::nullopt; }
  std::optional<std::string> obtain_final_redirect(const std::string& authorization_url) override;

 private:
  PastedUrlSignInOptions options_;
};

}  // namespace quarn
