/*
 * Translates a network request into the session's own argument form and sends it through the
 * session held here, making a default session when none was passed in.
 */
#include "quarnsdk_internal/network_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "os/text.h"
#include "util/network/request_body.h"

namespace quarn {

NetworkController::NetworkController(std::shared_ptr<QuarnSession> session)
    : session_(session ? std::move(session) : std::make_shared<QuarnSession>()) {}

HttpResponse NetworkController::request(const NetworkRequest& request) {
  SessionRequest args;
  args.method = os::ascii_upper(request.communication_method);
  args.url = request.target_url;
  args.params = request.params;
  args.headers = request.headers;
  args.stream = request.stream;
  args.stop = request.stop;
  if (request.timeout) {
    // Fractions round up to whole seconds, with one second as the least: 2.5 becomes 3, and 0.2 or
    // 0 becomes 1.
    args.timeout = std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(*request.timeout))));
  }
  const RequestBody body(request, args);
  return session_->request(args);
}

}  // namespace quarn
