/*
 * Builds the SDK's error types, each of which composes one readable what() text for the base class
 * and also keeps the parts of that text as fields, so that callers can branch on a status or code
 * without parsing the text.
 */
#include "quarnsdk/exception.h"

#include <utility>

namespace quarn::quarnsdk {

QuarnException::QuarnException(const std::string& message) : std::runtime_error(message) {}

QuarnOAuthException::QuarnOAuthException(long status, std::string message, std::string url, std::string method)
    : QuarnException("OAuth2 request " + method + " " + url + " failed with status " + std::to_string(status) + ": " +
                     message),
      status_(status),
      message_(std::move(message)),
      url_(std::move(url)),
      method_(std::move(method)) {}

// The base class is initialised first and copies the strings into its text; only then are they
// moved into the fields, so the moves cannot empty the text.
QuarnAPIException::QuarnAPIException(long status, std::string code, std::string message, std::string request_id,
                                     std::string url, std::string method)
    : QuarnException("Message: " + message + "; Status: " + std::to_string(status) + "; Code: " + code +
                     "; Request ID: " + request_id + "; URL: " + url + "; Method: " + method),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      request_id_(std::move(request_id)),
      url_(std::move(url)),
      method_(std::move(method)) {}

}  // namespace quarn::quarnsdk
