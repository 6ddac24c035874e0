// The service SDK's authorisations: `OAuth2` holds an access token and sends the token and
// revocation requests of the service's OAuth2 endpoints (client_config().oauth2_url); `JWTAuth`
// signs in an enterprise's service account or a user with an RS256 assertion signed by the
// application's key.
//
//   auto auth = std::make_shared<JWTAuth>(JWTAuthOptions{.client_id = id, .client_secret = secret,
//       .jwt_key_id = kid, .rsa_private_key_data = pem, .rsa_private_key_passphrase = pass, .network = net});
//   auth->authenticate_instance(enterprise_id);   // or authenticate_user(user_id)
//   Client client(auth);
//
// Failures of the token endpoint are QuarnOAuthException; the network's own failures pass
// unchanged. Tokens, secrets, keys and passphrases are never logged nor put in messages; a JWT key
// is read once into OpenSSL and its text and passphrase are wiped from the options.
//
// Threads: any thread may call. `token_mutex_` guards the access token (read by every request);
// `refresh_mutex_` serialises the token requests of refresh(), authenticate_*() and revoke(), so
// that threads whose requests were refused with the same token get one new token between them.
// Lock order: refresh_mutex_ before token_mutex_; neither is held by the caller's network beyond
// the token request itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/network/network_options.h"

namespace quarn::quarnsdk {

class OAuth2 {
 public:
  struct Options {
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> access_token;
    std::shared_ptr<RequestSender> network;  // none: default_network()
    NetworkOptions network_options;          // of the token and revocation requests
  };

  explicit OAuth2(Options options);
  virtual ~OAuth2();
  OAuth2(const OAuth2&) = delete;
  OAuth2& operator=(const OAuth2&) = delete;

  // The current access token; "" when there is none.
  virtual std::string access_token() const;

  // A new access token. `access_token_to_refresh` is the token a refused request used (none: just
  // get one). This class has no refresh token: it raises QuarnOAuthException.
  virtual std::string refresh(const std::optional<std::string>& access_token_to_refresh);

  // POSTs client_id, client_secret and the token to client_config().oauth2_url + "revoke", then
  // forgets the token. Without a token it sends nothing. A refusal raises QuarnOAuthException.
  virtual void revoke();

  const std::string& client_id() const { return client_id_; }
  RequestSender& network() const { return *network_; }
  const std::shared_ptr<RequestSender>& shared_network() const { return network_; }
  const NetworkOptions& network_options() const { return network_options_; }

 protected:
  // POSTs the form (client_id and client_secret added) to client_config().oauth2_url + "token";
  // stores and returns its "access_token". A non-200 answer, or a body that is not JSON or holds no
  // access token, raises QuarnOAuthException (with the answer's "error_description" or "error").
  std::string send_token_request(FormFields form, const NetworkOptions& options = {});
  void set_access_token(std::string token);

  // Runs `fetch` under refresh_mutex_, unless a token other than `access_token_to_refresh` came in
  // meanwhile (another thread refreshed it): then that token is returned.
  std::string refresh_once(const std::optional<std::string>& access_token_to_refresh,
                           const std::function<std::string()>& fetch);

  std::mutex refresh_mutex_;  // serialises token requests (held while one is sent)

 private:
  const std::string client_id_;
  const std::string client_secret_;
  const std::shared_ptr<RequestSender> network_;
  const NetworkOptions network_options_;
  mutable std::mutex token_mutex_;  // guards access_token_
  std::string access_token_;
};

struct JWTAuthOptions {
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> enterprise_id;
  std::string jwt_key_id;
  std::string rsa_private_key_data;  // PEM, may be encrypted
  std::string rsa_private_key_passphrase;
  std::shared_ptr<RequestSender> network;  // none: default_network()
  NetworkOptions network_options;          // of the token requests
};

class JWTAuth final : public OAuth2 {
 public:
  // Reads the key. An unreadable key, a wrong passphrase or a key that is not RSA raises
  // QuarnException (whose message holds no key text).
  explicit JWTAuth(JWTAuthOptions options);
  ~JWTAuth() override;

  // Signs in the enterprise's service account (sub type "enterprise"); none: the options' enterprise
  // id (none either: QuarnException).
  std::string authenticate_instance(const std::optional<std::string>& enterprise_id = std::nullopt);
  // Signs in a user (sub type "user").
  std::string authenticate_user(const std::string& user_id);
  // Signs in the last subject again (the options' enterprise when none yet).
  std::string refresh(const std::optional<std::string>& access_token_to_refresh) override;

  // The assertion's lifetime: its "exp" is now + this many seconds.
  static constexpr long kAssertionLifetimeSeconds = 60;

 private:
  struct Key;
  struct Subject {
    std::string type;  // "enterprise" or "user"
    std::string id;
  };
  // Under refresh_mutex_.
  std::string sign_in(const Subject& subject);

  std::unique_ptr<Key> key_;
  const std::string key_id_;
  const std::optional<std::string> enterprise_id_;
  std::optional<Subject> subject_;  // guarded by refresh_mutex_
};

}  // namespace quarn::quarnsdk
