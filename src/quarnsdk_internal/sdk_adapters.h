// The adapters that plug the program's own pieces into the service SDK (src/quarnsdk): the
// network layer as the SDK's network (back-off buckets, proxies, TLS settings, User-Agent), the
// signed-in session's token as the SDK's token (renewed through the application's session
// renewer), a client-credentials grant, a scope that revokes a token when work is done, and the
// application-settings lookup of the diagnostic log uploader.
//
//   std::string settings = get_app_settings_with_client_credential_auth(id, secret, network)
//                              ["client_settings_v1"].dump();
//
// Building a Gen4Network writes the program's User-Agent and the configured API, upload and OAuth2
// addresses (`api.url`, `api.upload_url`, `api.oauth_url`) into the SDK's client configuration.
//
// Threads: any thread. The adapters hold no state of their own beyond their construction
// arguments; token renewal is serialised by the session renewer behind `renew_session`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quarnsdk/auth.h"
#include "quarnsdk/client.h"
#include "quarnsdk/objects.h"
#include "quarnsdk/session.h"
#include "util/network/network_layer.h"
#include "util/network/network_options.h"

namespace quarn {

// The SDK's network over a NetworkLayer (none: the shared instance).
class Gen4Network final : public RequestSender {
 public:
  explicit Gen4Network(std::shared_ptr<NetworkLayer> layer = nullptr);
  HttpResponse request(const NetworkRequest& request) override;
  NetworkLayer& layer() const { return *layer_; }

  // Writes the User-Agent text and the configured addresses into the SDK's client configuration
  // (what each construction does).
  static void configure_sdk();

 private:
  std::shared_ptr<NetworkLayer> layer_;
};

// The signed-in session's token for the SDK. Sign-in and revocation belong to the session: the
// SDK's own ones are refused with NotImplementedError.
class Gen4ManagedOAuth2 final : public quarnsdk::OAuth2 {
 public:
  // `session` must be given (ValueError otherwise). `network_layer` none: a new Gen4Network.
  Gen4ManagedOAuth2(std::shared_ptr<const AccessTokenSource> session, std::function<void(const std::string&)> renew_session,
                    std::shared_ptr<RequestSender> network_layer = nullptr, std::string user_login = "");

  // Always the session's current token.
  std::string access_token() const override;
  // renew_session(the token to refresh, "" when none) on the calling thread, then the session's
  // current token, whether the renewal worked or not (a failure of the renewal is logged).
  std::string refresh(const std::optional<std::string>& access_token_to_refresh) override;
  void revoke() override;  // NotImplementedError
  std::string get_authorization_url(const std::string& redirect_url) const;  // NotImplementedError
  std::string authenticate(const std::string& auth_code);                   // NotImplementedError

  const std::string& user_login() const { return user_login_; }

 private:
  std::shared_ptr<const AccessTokenSource> session_;
  std::function<void(const std::string&)> renew_session_;
  std::string user_login_;
};

// The SDK's session over a Gen4ManagedOAuth2 (which must be given: ValueError otherwise); its
// network is `network_layer`, else the OAuth2's.
class Gen4Session final : public quarnsdk::Session {
 public:
  explicit Gen4Session(std::shared_ptr<Gen4ManagedOAuth2> oauth, HttpHeaders default_headers = {},
                       NetworkOptions default_network_options = {}, std::shared_ptr<RequestSender> network_layer = nullptr);
  std::shared_ptr<quarnsdk::Session> with_default_network_options(NetworkOptions options) const override;

 private:
  std::shared_ptr<Gen4ManagedOAuth2> managed_oauth_;
};

// A client-credentials token: refresh() sends grant_type "client_credentials" with the client id
// and secret (`token_options` are the network options of the token and revocation requests).
class ClientCredentialsAuth final : public quarnsdk::OAuth2 {
 public:
  ClientCredentialsAuth(std::string client_id, std::string client_secret,
                        std::shared_ptr<RequestSender> network_layer = nullptr, NetworkOptions token_options = {});
  std::string refresh(const std::optional<std::string>& access_token_to_refresh) override;
};

// Revokes the auth's token when the scope ends, in every case. I/O errors, the SDK's OAuth errors
// and HTTP request errors of the revocation are ignored (logged at info); any other failure is
// logged as an error and swallowed too, as a destructor must not throw.
class RevokeAuthAtExit {
 public:
  explicit RevokeAuthAtExit(quarnsdk::OAuth2& auth) : auth_(auth) {}
  ~RevokeAuthAtExit();
  RevokeAuthAtExit(const RevokeAuthAtExit&) = delete;
  RevokeAuthAtExit& operator=(const RevokeAuthAtExit&) = delete;

 private:
  quarnsdk::OAuth2& auth_;
};

// The parsed JSON of GET client_config().api_url + "apps/me/settings" through the client.
nlohmann::json get_app_settings(const quarnsdk::Client& client, const NetworkOptions& options = {});

// The same settings with a client-credentials token, revoked afterwards whatever happened; the
// lookup's own failure reaches the caller. `network_layer` none: the SDK's default network.
nlohmann::json get_app_settings_with_client_credential_auth(const std::string& client_id,
                                                            const std::string& client_secret,
                                                            std::shared_ptr<RequestSender> network_layer = nullptr,
                                                            const NetworkOptions& options = {});

// Registers the program's custom object kinds with the SDK's translator: there are none.
void register_custom_objects(quarnsdk::Translator& translator);

}  // namespace quarn
