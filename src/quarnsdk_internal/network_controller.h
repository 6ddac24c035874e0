// The plain HTTP sender: one request straight through an HTTPS session of its own, with no
// back-off buckets, proxy or User-Agent of the program. The OAuth2 client's network when none is
// given.
//
// Threads: any thread may send; the session shares its connections between them.
#pragma once

#include <memory>

#include "util/network/network_options.h"
#include "util/network/quarn_session.h"

namespace quarn {

class NetworkController final : public RequestSender {
 public:
  // none: a session from the configuration.
  explicit NetworkController(std::shared_ptr<QuarnSession> session = nullptr);

  // Sends method, URL, query, headers, body (text, form or multipart) and streaming as asked;
  // redirects are followed. Raises the session's HttpRequestError kinds.
  HttpResponse request(const NetworkRequest& request) override;

 private:
  std::shared_ptr<QuarnSession> session_;
};

}  // namespace quarn
