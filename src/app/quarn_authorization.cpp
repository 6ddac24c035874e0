/*
 * Obtains the authorization URL of a web sign-in from the shared OAuth2 session, keeps the state
 * found in it, and later hands the final redirect back to that session together with the kept
 * state. The URL must therefore be generated before its redirect is processed, and a newer URL
 * replaces the state of an older one. The outcome reaches the owner through the success or the
 * failure handler.
 */
#include "app/quarn_authorization.h"

#include <array>
#include <utility>

#include "app/authentication_notifications.h"
#include "app/invalid_device_error_handler.h"
#include "app/quarn_oauth2_session.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/network/url_query.h"
#include "util/notification_center.h"

namespace quarn {

// Matches the whole code, case included, so an empty or longer code gives false.
bool is_device_pinning_error_code(std::string_view error_code) {
  static constexpr std::array<std::string_view, 4> kCodes = {"unauthorized_device", "exceeded_device_limits",
                                                             "unsupported_device_pinning_runtime", "missing_device_id"};
  for (std::string_view code : kCodes) {
    if (code == error_code) return true;
  }
  return false;
}

QuarnAuthorization::QuarnAuthorization(SuccessHandler on_success, FailureHandler on_failure,
                                       std::optional<std::string> redirect_uri)
    : on_success_(std::move(on_success)), on_failure_(std::move(on_failure)), redirect_uri_(std::move(redirect_uri)) {}

std::string QuarnAuthorization::generate_authorization_url(std::string_view scope, std::string_view login_name) {
  std::string url = QuarnOAuth2Session::get_shared_instance().get_authorization_url(
      scope, login_name, {{"response_type", "code"}}, redirect_uri_);
  std::string state;
  // The first state parameter wins: "...?response_type=code&state=abc" yields "abc".
  for (const auto& [key, value] : parse_url_query(url)) {
    if (key == "state") {
      state = value;
      break;
    }
  }
  // A missing state is only logged; the empty value still replaces the previous token, so a stale
  // one is not kept for the new URL.
  if (state.empty())
    QLOG_WARNING("Authorization url returned from QuarnOAuth2Session did not contain state parameter.");
  {
    std::lock_guard guard(mutex_);
    state_token_ = std::move(state);
  }
  return url;
}

std::string QuarnAuthorization::state_token() const {
  std::lock_guard guard(mutex_);
  return state_token_;
}

void QuarnAuthorization::process_final_redirect_url(std::string_view url) {
  QLOG_INFO("Attempting to retrieve authorization code from url: {}.", sanitized_url(url));
  std::string code;
  try {
    // state_token() returns a copy and releases the lock, so neither the session nor a handler
    // runs under mutex_.
    code = QuarnOAuth2Session::get_shared_instance().retrieve_authorization_code(url, state_token());
  } catch (const OAuth2ValidationException& error) {
    QLOG_INFO("Retrieving authorization code from url {} raised OAuth2ValidationException: {}", sanitized_url(url),
              error);
    on_failure_(error.error_code(), error.error_description());
    return;
  } catch (const DevicePinningException& error) {
    // The service refused the device on its sign-in page: the attempt ends as a refused token
    // request does, with the device's alert.
    InvalidDeviceErrorHandler::handle_sign_in_refusal(error, true);
    NotificationCenter::get_shared_instance().notify(SessionRenewalFailureNotification());
    on_failure_(error.error_code(), error.error_description());
    return;
  }
  // Called outside the try block, so an exception from the success handler cannot also trigger the
  // failure handler.
  on_success_(code);
}

}  // namespace quarn
