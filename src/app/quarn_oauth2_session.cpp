/*
 * Builds the options of the OAuth2 client from the configuration and gives the client a newly made
 * network layer. Both constructors go through options_from_configuration; they differ in whether
 * the network options and device identity are the defaults or the caller's. The configuration is
 * read during construction, so it has to be ready before the shared instance is first used.
 */
#include "app/quarn_oauth2_session.h"

#include "app/device_id_generator.h"
#include "conf/configuration.h"

namespace quarn {
namespace {

// Each call makes a new layer, wrapped as the RequestSender that the options hold.
std::shared_ptr<RequestSender> own_network_layer(NetworkLayerOptions options) {
  return std::make_shared<NetworkLayerSender>(std::make_shared<NetworkLayer>(std::move(options)));
}

}  // namespace

// Runs while the base class is being initialized, so it must stay static and use no member. The
// access token starts empty.
OAuth2Options QuarnOAuth2Session::options_from_configuration(std::shared_ptr<RequestSender> network,
                                                             std::string device_id, std::string device_name) {
  const auto& config = Configuration::get_shared_instance();
  return OAuth2Options{.client_id = config.get_string("api.key"),
                       .client_secret = config.get_string("api.client_secret"),
                       .base_url = config.get_string("api.oauth_url"),
                       .base_authorize_url = config.get_string("api.oauth_authorize_url"),
                       .redirect_uri = config.get_string("api.redirect_url"),
                       .access_token = {},
                       .device_id = std::move(device_id),
                       .device_name = std::move(device_name),
                       .network = std::move(network),
                       .use_network_error_parser = true};
}

QuarnOAuth2Session::QuarnOAuth2Session()
    : OAuth2(options_from_configuration(own_network_layer({}), DeviceIDGenerator::get_shared_instance().device_id(),
                                        DeviceIDGenerator::get_shared_instance().device_name())) {}

QuarnOAuth2Session::QuarnOAuth2Session(NetworkLayerOptions network, std::string device_id, std::string device_name)
    : OAuth2(options_from_configuration(own_network_layer(std::move(network)), std::move(device_id),
                                        std::move(device_name))) {}

}  // namespace quarn
