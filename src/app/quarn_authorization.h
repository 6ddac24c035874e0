// The browser side of signing in: builds the service's authorization URL, remembers the state token
// in it, and turns the final redirect of the web sign-in into an authorization code or an error.
//
//   QuarnAuthorization authorization(on_code, on_error);
//   std::string url = authorization.generate_authorization_url("", "user@example.com");
//   ... the browser signs in and lands on the redirect ...
//   authorization.process_final_redirect_url(final_url);   // calls exactly one handler
//
// A redirect that carries a device-pinning refusal shows that refusal's alert (or posts
// DevicePinningFailedNotification), posts SessionRenewalFailureNotification and then calls the
// failure handler with the refusal's code.
//
// Owned by the sign-in front-end. Threads: any; the handlers run on the caller's thread, without
// any lock of this object held. `mutex_` (leaf) guards the state token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/lock_rank.h"

namespace quarn {

// Whether `error_code` is one of the service's device-pinning refusals.
bool is_device_pinning_error_code(std::string_view error_code);

class QuarnAuthorization {
 public:
  using SuccessHandler = std::function<void(const std::string& code)>;
  using FailureHandler = std::function<void(const std::string& error_code, const std::string& error_description)>;

  // `redirect_uri`: the address the authorization URL names for the final redirect (a loopback
  // address of a browser sign-in); none: the configured `api.redirect_url`.
  QuarnAuthorization(SuccessHandler on_success, FailureHandler on_failure,
                     std::optional<std::string> redirect_uri = std::nullopt);
  QuarnAuthorization(const QuarnAuthorization&) = delete;
  QuarnAuthorization& operator=(const QuarnAuthorization&) = delete;

  // The authorization URL with response type "code"; its state becomes the latest state token.
  std::string generate_authorization_url(std::string_view scope = "", std::string_view login_name = "");
  // Calls the success handler with the redirect's code, or the failure handler with its error.
  void process_final_redirect_url(std::string_view url);

  std::string state_token() const;
  const std::optional<std::string>& redirect_uri() const { return redirect_uri_; }

 private:
  SuccessHandler on_success_;
  FailureHandler on_failure_;
  const std::optional<std::string> redirect_uri_;
  mutable RankedMutex mutex_{LockLevel::leaf};
  std::string state_token_;  // guarded by mutex_
};

}  // namespace quarn
