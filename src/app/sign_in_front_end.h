// The front-ends of a web sign-in, behind one interface: each shows the service's authorization
// page to the user its own way and hands back the final redirect URL, which QuarnAuthorization turns
// into a code and QuarnAuthentication exchanges for the session's tokens.
//
//   LoopbackSignInFrontEnd browser;                 // the system browser, redirect to 127.0.0.1
//   WebSignInOutcome outcome = sign_in_with(browser, authentication);
//
// `sign_in_with` runs one attempt on the calling thread (it blocks until the front-end answers). A
// redirect with an error posts AuthorizationFailedNotification (device-pinning refusals have their
// own alerts instead); the code exchange reports its own failures (QuarnAuthentication).
#pragma once

#include <optional>
#include <string>

namespace quarn {

class QuarnAuthentication;

class SignInFrontEnd {
 public:
  virtual ~SignInFrontEnd() = default;
  // The address the authorization URL names for the final redirect; none: the configured
  // `api.redirect_url` (the service's own final page). Called once per attempt, before
  // obtain_final_redirect.
  virtual std::optional<std::string> redirect_uri() = 0;
  // Shows the authorization page at `authorization_url` and returns the final redirect URL, or none
  // when the user gave up or the front-end's time ran out.
  virtual std::optional<std::string> obtain_final_redirect(const std::string& authorization_url) = 0;
};

struct WebSignInOutcome {
  bool signed_in = false;          // this attempt signed the user in (the session renewer runs)
  bool already_signed_in = false;  // another sign-in had completed first
  // The redirect's OAuth2 error code ("invalid_state_parameter", "access_denied", ...); empty when
  // the redirect carried a code or none came.
  std::string error_code;
};

// One web sign-in through `front_end`, with the login name to prefill: `login_name`, else the
// authentication's user name, else the preference LOGIN_NAME, else GEN3_LOGIN_NAME.
WebSignInOutcome sign_in_with(SignInFrontEnd& front_end, QuarnAuthentication& authentication,
                              const std::optional<std::string>& login_name = std::nullopt);

}  // namespace quarn
