/*
 * Connects the service SDK to the program's own network layer, configuration and signed-in
 * session. Gen4Network sends SDK requests through a NetworkLayer and sets up the SDK's client
 * configuration when it is made. Gen4ManagedOAuth2 lends the SDK the session's token and leaves
 * sign-in and revocation to that session, while ClientCredentialsAuth obtains a token of its own.
 * The settings call at the end joins the pieces: get a token, make the request, and revoke the
 * token on the way out.
 */
#include "quarnsdk_internal/sdk_adapters.h"

#include <system_error>
#include <utility>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "quarnsdk/config.h"
#include "quarnsdk/exception.h"
#include "util/network/http_errors.h"

namespace quarn {
namespace {

std::shared_ptr<NetworkLayer> shared_layer() {
  // The deleter does nothing because the shared instance is not owned here; a normal deleter would
  // destroy it when the last pointer went away.
  return std::shared_ptr<NetworkLayer>(&NetworkLayer::get_shared_instance(), [](NetworkLayer*) {});
}

std::shared_ptr<RequestSender> network_or_new(std::shared_ptr<RequestSender> network) {
  return network ? std::move(network) : std::make_shared<Gen4Network>();
}

}  // namespace

// ---- Gen4Network

Gen4Network::Gen4Network(std::shared_ptr<NetworkLayer> layer) : layer_(layer ? std::move(layer) : shared_layer()) {
  configure_sdk();
}

void Gen4Network::configure_sdk() {
  // Starts from the current configuration, so a URL with no entry in the program's settings keeps
  // its present value. The user agent is replaced each time.
  quarnsdk::ClientConfig config = quarnsdk::client_config();
  config.user_agent = NetworkLayer::get_user_agent_string();
  const auto& configuration = Configuration::get_shared_instance();
  if (configuration.contains("api.url")) config.api_url = configuration.get_string("api.url");
  if (configuration.contains("api.upload_url")) config.upload_url = configuration.get_string("api.upload_url");
  if (configuration.contains("api.oauth_url")) config.oauth2_url = configuration.get_string("api.oauth_url");
  quarnsdk::set_client_config(std::move(config));
}

HttpResponse Gen4Network::request(const NetworkRequest& request) { return layer_->request(request); }

// ---- Gen4ManagedOAuth2

Gen4ManagedOAuth2::Gen4ManagedOAuth2(std::shared_ptr<const AccessTokenSource> session,
                                     std::function<void(const std::string&)> renew_session,
                                     std::shared_ptr<RequestSender> network_layer, std::string user_login)
    : quarnsdk::OAuth2(Options{.client_id = "",
                               .client_secret = "",
                               .access_token = std::nullopt,
                               .network = network_or_new(std::move(network_layer)),
                               .network_options = {}}),
      session_(std::move(session)),
      renew_session_(std::move(renew_session)),
      user_login_(std::move(user_login)) {
  // Checked once here because access_token and refresh use the session without a null test.
  if (!session_) throw ValueError("Gen4ManagedOAuth2 needs the signed-in session");
}

// Asks the session on each call and keeps no copy, so the SDK sees a renewed token as soon as the
// session has it.
std::string Gen4ManagedOAuth2::access_token() const { return session_->access_token(); }

std::string Gen4ManagedOAuth2::refresh(const std::optional<std::string>& access_token_to_refresh) {
  // Without a renewal function, refresh simply returns the token the session holds now.
  if (renew_session_) {
    try {
      // The renewal function takes a plain string, so it gets an empty one when the SDK names no
      // token.
      renew_session_(access_token_to_refresh.value_or(""));
    } catch (const std::exception&) {
      // A failed renewal is logged and not passed on. The caller then gets the session's current
      // token, which may be the very one it wanted replaced.
      QLOG_WARNING("The session renewal asked for by the service SDK failed; the current token is used");
    }
  }
  return session_->access_token();
}

void Gen4ManagedOAuth2::revoke() {
  // Revoking here would end the token that the rest of the program is using, so the SDK is
  // refused.
  throw NotImplementedError("Revocation belongs to the signed-in session, not to the service SDK");
}

std::string Gen4ManagedOAuth2::get_authorization_url(const std::string& /*redirect_url*/) const {
  throw NotImplementedError("Sign-in belongs to the signed-in session, not to the service SDK");
}

std::string Gen4ManagedOAuth2::authenticate(const std::string& /*auth_code*/) {
  throw NotImplementedError("Sign-in belongs to the signed-in session, not to the service SDK");
}

// ---- Gen4Session

namespace {

// Runs while the base class arguments are being built, so a null pointer is reported before the
// base session sees it. It takes its own copy of the pointer, which leaves the constructor's
// argument intact to be moved into managed_oauth_ afterwards.
std::shared_ptr<Gen4ManagedOAuth2> required(std::shared_ptr<Gen4ManagedOAuth2> oauth) {
  if (!oauth) throw ValueError("Gen4Session needs a Gen4ManagedOAuth2");
  return oauth;
}

}  // namespace

Gen4Session::Gen4Session(std::shared_ptr<Gen4ManagedOAuth2> oauth, HttpHeaders default_headers,
                         NetworkOptions default_network_options, std::shared_ptr<RequestSender> network_layer)
    : quarnsdk::Session(required(oauth), std::move(network_layer), std::move(default_headers),
                        std::move(default_network_options)),
      managed_oauth_(std::move(oauth)) {}

std::shared_ptr<quarnsdk::Session> Gen4Session::with_default_network_options(NetworkOptions options) const {
  // The new session shares this one's authentication and network and copies its headers; the
  // options given replace the old ones rather than being merged with them. This session is not
  // changed.
  return std::make_shared<Gen4Session>(managed_oauth_, default_headers(), std::move(options), network());
}

// ---- ClientCredentialsAuth

ClientCredentialsAuth::ClientCredentialsAuth(std::string client_id, std::string client_secret,
                                             std::shared_ptr<RequestSender> network_layer,
                                             NetworkOptions token_options)
    : quarnsdk::OAuth2(Options{.client_id = std::move(client_id),
                               .client_secret = std::move(client_secret),
                               .access_token = std::nullopt,
                               .network = std::move(network_layer),
                               .network_options = std::move(token_options)}) {}

std::string ClientCredentialsAuth::refresh(const std::optional<std::string>& access_token_to_refresh) {
  // The client credentials grant has no refresh token, so renewing means requesting a token again
  // with the client's id and secret.
  return refresh_once(access_token_to_refresh,
                      [this] { return send_token_request({{"grant_type", "client_credentials"}}, network_options()); });
}

// ---- RevokeAuthAtExit

RevokeAuthAtExit::~RevokeAuthAtExit() {
  // An exception leaving a destructor ends the program, so failures of the revocation are logged
  // instead. The handlers run from specific to general: std::exception has to stay last, or it
  // would take the kinds expected here and log them as errors.
  try {
    auth_.revoke();
  } catch (const std::system_error& e) {
    QLOG_INFO("Ignoring an I/O error while revoking a service SDK token: {}", e.what());
  } catch (const quarnsdk::QuarnOAuthException& e) {
    QLOG_INFO("Ignoring a refused revocation of a service SDK token (status {})", e.status());
  } catch (const HttpRequestError& e) {
    QLOG_INFO("Ignoring a {} while revoking a service SDK token", e.kind());
  } catch (const std::exception& e) {
    QLOG_ERROR("Unexpected failure while revoking a service SDK token: {}", e.what());
  }
}

// ---- settings

nlohmann::json get_app_settings(const quarnsdk::Client& client, const NetworkOptions& options) {
  NetworkRequest request;
  // The path is joined without a separator, so the configured API URL has to end in "/".
  request.target_url = quarnsdk::client_config().api_url + "apps/me/settings";
  options.apply_to(request, true);
  return quarnsdk::response_json(client.make_request(request), request.target_url);
}

nlohmann::json get_app_settings_with_client_credential_auth(const std::string& client_id,
                                                            const std::string& client_secret,
                                                            std::shared_ptr<RequestSender> network_layer,
                                                            const NetworkOptions& options) {
  auto auth = std::make_shared<ClientCredentialsAuth>(client_id, client_secret, network_layer, options);
  // Declared after auth and before the client, so on leaving, the client goes first, then the
  // token is revoked while auth still exists. The guard is also in place before refresh, so
  // revocation is attempted even when refresh or the settings request throws.
  RevokeAuthAtExit revoke_at_exit(*auth);
  // The token is fetched up front; with no earlier token to name, the argument is empty.
  auth->refresh(std::nullopt);
  quarnsdk::Client client(auth, std::make_shared<quarnsdk::Session>(auth, network_layer));
  // The settings are read completely into the return value before the guard's destructor revokes
  // the token.
  return get_app_settings(client, options);
}

void register_custom_objects(quarnsdk::Translator& /*translator*/) {}

}  // namespace quarn
