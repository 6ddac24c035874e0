/*
 * Runs one web sign-in from building the authorization URL to exchanging the code for a session.
 * The front-end supplies the redirect address and the final URL; QuarnAuthorization parses that
 * URL and reports through two callbacks, which fill the local code or the outcome's error. The
 * authentication object then redeems the code, and its two flags become the result.
 */
#include "app/sign_in_front_end.h"

#include "app/authentication_notifications.h"
#include "app/quarn_authentication.h"
#include "app/quarn_authorization.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "sync/preferences_manager.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

std::string default_login_name(QuarnAuthentication& authentication) {
  std::string login = authentication.username();
  // An empty name counts as none, so each source is tried just while the ones before it gave an
  // empty string.
  if (login.empty()) login = get_preference(PreferenceKey::LOGIN_NAME).text().value_or("");
  if (login.empty()) login = get_preference(PreferenceKey::GEN3_LOGIN_NAME).text().value_or("");
  return login;
}

}  // namespace

WebSignInOutcome sign_in_with(SignInFrontEnd& front_end, QuarnAuthentication& authentication,
                              const std::optional<std::string>& login_name) {
  WebSignInOutcome outcome;
  // Read once and used for both the authorization URL and the code exchange below, since OAuth2
  // requires the two redirect addresses to match.
  const std::optional<std::string> redirect_uri = front_end.redirect_uri();
  std::optional<std::string> code;
  QuarnAuthorization authorization([&code](const std::string& given) { code = given; },
                                   [&outcome](const std::string& error_code, const std::string& error_description) {
                                     QLOG_WARNING("Authorization failed due to {}({})", error_code, error_description);
                                     outcome.error_code = error_code;
                                     // A refused device has had its own alert.
                                     if (!is_device_pinning_error_code(error_code)) {
                                       NotificationCenter::get_shared_instance().notify(
                                           AuthorizationFailedNotification(error_code, error_description));
                                     }
                                   },
                                   redirect_uri);
  const std::string url =
      authorization.generate_authorization_url("", login_name ? *login_name : default_login_name(authentication));
  QLOG_INFO("Loading login view url: {}", sanitized_url(url));
  const std::optional<std::string> final_url = front_end.obtain_final_redirect(url);
  if (!final_url) {
    QLOG_INFO("The web sign-in ended without a final redirect");
    return outcome;
  }
  authorization.process_final_redirect_url(*final_url);
  // Without a code there is nothing to redeem: a redirect with an error has filled error_code
  // through the callback above, and both flags stay false.
  if (!code) return outcome;
  auto [signed_in, already_signed_in] =
      authentication.get_token_from_code_and_set_up_session_renewer(code, redirect_uri);
  outcome.signed_in = signed_in;
  outcome.already_signed_in = already_signed_in;
  if (!signed_in && !already_signed_in)
    QLOG_ERROR("Failed to complete authentication with code {}.", sanitized_token_or_code(*code));
  return outcome;
}

}  // namespace quarn
