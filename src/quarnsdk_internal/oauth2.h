// The program's client of the service's OAuth2 endpoints: the authorization URL of the browser
// sign-in (with its CSRF state), the check of the redirect that comes back, the token grants
// (authorization code, password, refresh) that carry the device identity the service's
// device-pinning policy checks, and the revoke request.
//
//   OAuth2 oauth({.client_id = id, .client_secret = secret, .base_url = token_base,
//                 .base_authorize_url = authorize_base, .redirect_uri = redirect,
//                 .device_id = device_id, .device_name = device_name, .network = sender});
//   std::string url = oauth.get_authorization_url("", "user@example.com", {{"response_type", "code"}});
//   std::string code = oauth.retrieve_authorization_code(final_url, state_from(url));
//   nlohmann::json tokens = oauth.get_token_with_auth_code(code, {.use_exponential_backoff = false});
//
// Failures are the exceptions of oauth2_errors.h; the network's own failures (HttpRequestError
// kinds, BackoffTimeout, InvalidJSONResponse) pass unchanged.
//
// Threads: any thread may call. Token requests are made one at a time by their callers (the
// sign-in flow and the session renewer); `access_token_mutex_` guards the access token, which every
// API call reads and each successful grant replaces. The configuration is fixed at construction.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnsdk_internal/oauth2_errors.h"
#include "util/network/network_options.h"
#include "util/network/url_query.h"

namespace quarn {

struct OAuth2Options {
  std::string client_id;
  std::string client_secret;
  std::string base_url;            // of the token endpoints, ending in "/"
  std::string base_authorize_url;  // of the authorization endpoint, ending in "/"
  std::string redirect_uri;        // empty: none
  std::string access_token;
  std::string device_id;  // empty: left out of the grants
  std::string device_name;
  std::shared_ptr<RequestSender> network;  // none: a NetworkController
  // Whether answers the network error parser would retry raise OAuth2NeedToRetryException.
  bool use_network_error_parser = false;
};

class OAuth2 : public AccessTokenSource {
 public:
  static constexpr std::string_view kStatePrefix = "quarn_csrf_token_";
  static constexpr std::size_t kStateRandomLength = 16;

  explicit OAuth2(OAuth2Options options);
  OAuth2(const OAuth2&) = delete;
  OAuth2& operator=(const OAuth2&) = delete;

  // base_authorize_url + "authorize?" + client_id, scope, a fresh random state, redirect_uri (when
  // configured, or `redirect_uri` when given: a loopback address of a browser sign-in) and
  // `extra_params`; a login name is appended as "&quarn_login=" with its UTF-8 bytes
  // percent-encoded, none left unescaped.
  std::string get_authorization_url(std::string_view scope = "", std::string_view login_name = "",
                                    const QueryPairs& extra_params = {},
                                    const std::optional<std::string>& redirect_uri = std::nullopt) const;

  // The first "code" of the redirect URL's query. Raises OAuth2ValidationException
  // "invalid_state_parameter" when its first "state" (empty when absent) differs from
  // `expected_state_token`; otherwise, without a code, the exception of its "error".
  std::string retrieve_authorization_code(std::string_view url, std::string_view expected_state_token) const;

  // The token answer (a JSON object); the access token becomes its "access_token". The code is sent
  // with the redirect URI its authorization URL named (`redirect_uri`, else the configured one).
  nlohmann::json get_token_with_auth_code(const std::string& code, const NetworkOptions& options = {},
                                          const std::optional<std::string>& redirect_uri = std::nullopt);
  nlohmann::json get_token_with_password(const std::string& username, const std::string& password,
                                         const NetworkOptions& options = {});
  nlohmann::json refresh_session(const std::string& refresh_token, const NetworkOptions& options = {});
  // Revokes the current access token. The answer body: parsed JSON, or with
  // `requires_json_response` false the raw body as a JSON text.
  nlohmann::json revoke_token(const NetworkOptions& options = {});
  // The same for a token given (a grant this process obtained and does not keep).
  nlohmann::json revoke_token(const std::string& token, const NetworkOptions& options);

  std::string access_token() const override;
  void set_access_token(std::string token);
  const std::string& base_url() const { return options_.base_url; }
  const std::string& redirect_uri() const { return options_.redirect_uri; }
  const std::string& device_id() const { return options_.device_id; }
  const std::string& device_name() const { return options_.device_name; }

 private:
  nlohmann::json request_token(FormFields fields, const NetworkOptions& options);
  // Sends the form to base_url + endpoint and reads the answer (steps of every endpoint).
  nlohmann::json send(std::string_view endpoint, FormFields fields, const NetworkOptions& options);

  OAuth2Options options_;
  mutable std::mutex access_token_mutex_;  // guards options_.access_token
};

// "quarn_csrf_token_" and 16 letters and digits from the operating system's random source.
std::string make_csrf_state_token();

}  // namespace quarn
