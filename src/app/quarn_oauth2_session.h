// The process-wide OAuth2 client: the one `OAuth2` of the program, built from the configuration on
// first use. The sign-in flow and the session renewer make its token requests; every API call reads
// its access token.
//
//   QuarnOAuth2Session& oauth = QuarnOAuth2Session::get_shared_instance();
//   oauth.refresh_session(refresh_token, {.identifier = std::string(BackoffBudgetIdentifier::OAUTH2)});
//
// It sends through a network layer of its own (its own HTTPS session and back-off budgets) and
// reads answers with the network error parser. The device id and device name are those of
// DeviceIDGenerator, computed when the session is made.
//
// Threads: as OAuth2 (any thread; the access token is guarded by its mutex). Lives for the process.
#pragma once

#include <memory>

#include "desktop_utils/singleton.h"
#include "quarnsdk_internal/oauth2.h"
#include "util/network/network_layer.h"

namespace quarn {

class QuarnOAuth2Session final : public OAuth2, public Singleton<QuarnOAuth2Session> {
 public:
  static constexpr bool explicit_init_required = false;

  // From the configuration: `api.key`, `api.client_secret`, `api.oauth_url`,
  // `api.oauth_authorize_url`, `api.redirect_url`, and a new NetworkLayer.
  QuarnOAuth2Session();
  // The same, sending through a network layer made from `network` (tests point it at a loopback
  // service), with this device identity.
  QuarnOAuth2Session(NetworkLayerOptions network, std::string device_id, std::string device_name);

  static OAuth2Options options_from_configuration(std::shared_ptr<RequestSender> network, std::string device_id,
                                                  std::string device_name);
};

}  // namespace quarn
