// How the network layer reads an answer: the back-off a server suggests (Retry-After) and whether
// the request is worth sending again. Stateless; any thread may call. The OAuth2 client uses it too.
#pragma once

#include <optional>
#include <string>

#include "util/network/quarn_session.h"

namespace quarn {

class NetworkResponseErrorParser {
 public:
  NetworkResponseErrorParser() = delete;

  // The "Retry-After" header as a decimal number of seconds; none when absent or not a number
  // (date forms are not understood; logged at warning).
  static std::optional<double> suggested_backoff_time(const HttpResponse& response);

  // False for 401 or any WWW-Authenticate header (the session is renewed elsewhere); true for 429
  // and 500-505; true when JSON is required and the body is not JSON or is null; else false.
  static bool should_retry_request(const HttpResponse& response, bool requires_json_response);

  // "Status Code: {}; Content: {}", the content cut to a readable length.
  static std::string describe(const HttpResponse& response);
};

}  // namespace quarn
