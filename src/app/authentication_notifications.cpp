/*
 * Builds the text forms of the sign-in notifications and does the work of the two failure
 * constructors. One records an application metric as it is built; the other unpacks an exception
 * into masked text, so that `to_string()` never touches the exception itself.
 */
#include "app/authentication_notifications.h"

#include <fmt/format.h>

#include "desktop_utils/sanitize_utils.h"
#include "util/app_metric_sink.h"

namespace quarn {

std::string UserLoggedInNotification::to_string() const {
  return fmt::format("{}(Logged in: User ID: {}, Enterprise ID: {})", class_name, user_id_, enterprise_id_);
}

std::string SessionStorageFailedNotification::to_string() const {
  return fmt::format("{}(User initiated: {})", class_name, user_initiated_ ? "True" : "False");
}

AuthorizationFailedNotification::AuthorizationFailedNotification(std::string error_code, std::string error_description)
    : error_code_(std::move(error_code)),
      error_description_(error_description.empty() ? std::string(kUnknownError) : std::move(error_description)) {
  // Reads the member, not the parameter: `error_code` was moved from in the initialiser list.
  record_app_metric(AppMetric{.metric_type = "OAUTH2_AUTHORIZATION_ERROR",
                              .module = "login_view_controller",
                              .extra_tags = {{"error_code", error_code_}}});
}

std::string AuthorizationFailedNotification::to_string() const {
  return fmt::format("Authorization failed due to {}: {}", error_code_, error_description_);
}

AuthCodeExchangeFailedNotification::AuthCodeExchangeFailedNotification(std::exception_ptr exception)
    : exception_(std::move(exception)) {
  // An exception_ptr can't be inspected directly, so it is rethrown and caught here. A null
  // pointer skips the throw and leaves `failure_` empty.
  try {
    if (exception_) std::rethrow_exception(exception_);
  } catch (const std::exception& error) {
    failure_ = sanitized_text(error.what());
  } catch (...) {
    failure_ = "unknown error";
  }
}

std::string AuthCodeExchangeFailedNotification::to_string() const {
  return fmt::format("{}(failure: {})", class_name, failure_);
}

}  // namespace quarn
