// The service SDK's session: sends API requests through its network with the authorisation's
// token, its default headers and its default network options, renews the token once when the
// service answers 401, and turns error answers into QuarnAPIException.
//
//   auto session = std::make_shared<Session>(auth, network, HttpHeaders{},
//                                            NetworkOptions{.identifier = "diagnosticReporterLogs"});
//   HttpResponse r = session->request({.target_url = client_config().api_url + "users/me"});
//
// Threads: any thread may send; the session is immutable after construction (its OAuth2 guards
// its own token).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quarnsdk/auth.h"
#include "util/network/network_options.h"

namespace quarn::quarnsdk {

class Session {
 public:
  // `network` none: the OAuth2's network. A missing OAuth2 raises ValueError.
  Session(std::shared_ptr<OAuth2> oauth, std::shared_ptr<RequestSender> network = nullptr,
          HttpHeaders default_headers = {}, NetworkOptions default_network_options = {});
  virtual ~Session();

  // A copy with the same OAuth2 and network, a copy of the headers, and these network options.
  virtual std::shared_ptr<Session> with_default_network_options(NetworkOptions options) const;

  // Sets "Authorization: Bearer <token>" (none without a token), adds the default headers the
  // request does not name, fills what the request leaves unset from the default network options
  // (bucket, timeout, stop token; retries, JSON and no back-off when either asks), and sends.
  // A 401 while `auto_session_renewal` is on: oauth()->refresh(the token used), then the request
  // once more with renewal off (a failing renewal raises its own error; a body whose streams cannot
  // be rewound is not sent again: the 401 is raised). Status >= 400: QuarnAPIException with the
  // code, message and request id of its JSON body when it has one. Network failures pass unchanged.
  HttpResponse request(NetworkRequest request, bool auto_session_renewal = true);

  const std::shared_ptr<OAuth2>& oauth() const { return oauth_; }
  const std::shared_ptr<RequestSender>& network() const { return network_; }
  const HttpHeaders& default_headers() const { return default_headers_; }
  const NetworkOptions& default_network_options() const { return default_network_options_; }

 private:
  std::shared_ptr<OAuth2> oauth_;
  std::shared_ptr<RequestSender> network_;
  HttpHeaders default_headers_;
  NetworkOptions default_network_options_;
};

// The answer's body as JSON; a body that does not parse raises QuarnException naming the URL.
nlohmann::json response_json(const HttpResponse& response, const std::string& url);

}  // namespace quarn::quarnsdk
