// The process-wide settings of the service SDK (the addresses of the API, the upload host and the
// OAuth2 endpoints, and the User-Agent text its default network sends), and that default network.
// The SDK never reads the program's configuration: whoever plugs it in (the adapters) writes these.
//
//   ClientConfig c = client_config();
//   c.user_agent = NetworkLayer::get_user_agent_string();
//   set_client_config(c);
//
// Threads: any thread; a mutex guards the settings, and readers get a copy (a snapshot).
#pragma once

#include <memory>
#include <string>

#include "util/network/network_options.h"

namespace quarn::quarnsdk {

struct ClientConfig {
  std::string api_url;     // ends in "/": "https://api.<site>/2.0/"
  std::string upload_url;  // ends in "/"
  std::string oauth2_url;  // ends in "/": the token endpoint is oauth2_url + "token", revocation + "revoke"
  std::string user_agent;  // empty: the network's own
};

// A copy of the settings of the moment. Until set, the addresses of this build's deployment.
ClientConfig client_config();
void set_client_config(ClientConfig config);

// The SDK's default network: one plain sender (NetworkController, with an HTTPS session from the
// configuration) for the process, which sets "User-Agent" from client_config() on each request.
std::shared_ptr<RequestSender> default_network();

}  // namespace quarn::quarnsdk
