// The credentials with which a CONNECT tunnel answers a proxy's NTLM challenge, and the tunnel
// handlers a proxy's 407 answer chooses between.
//
// The NTLM messages themselves (negotiate, challenge response) are made by the transport's HTTP
// client on the tunnel's one connection; this module says with which account. On this platform
// there is no logon of the signed-in user to lend the proxy: the account is the configured one
// (`proxy.ntlm_proxy.domain`, `.username`, `.password`, used when
// `proxy.use_proxy_settings_in_config` is on). Without it no negotiate message can be made.
//
// Values; any thread. The password is never logged, and is never in a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct ProxyCredentials {
  std::string domain;
  std::string username;
  std::string password;
  // "domain\user", or "user" without a domain: the account as the NTLM messages name it.
  std::string account() const { return domain.empty() ? username : domain + "\\" + username; }
};

class NTLMProxyAuth {
 public:
  // `proxy_server`: "https://" + proxy host + ":" + proxy port.
  explicit NTLMProxyAuth(std::string proxy_server);

  const std::string& proxy_server() const { return proxy_server_; }
  // The account for the handshake, or no value when none is configured (then the handshake
  // fails with "Invalid negotiate message in NTLM proxy handshake").
  const std::optional<ProxyCredentials>& credentials() const { return credentials_; }

  static std::optional<ProxyCredentials> configured_credentials();

 private:
  std::string proxy_server_;
  std::optional<ProxyCredentials> credentials_;
};

// How a tunnel opens: the plain handler sends CONNECT with the basic credentials of the proxy URL,
// when it holds any; the NTLM handler runs negotiate, challenge and authenticate on one connection.
enum class TunnelHandler { DEFAULT, NTLM };

// The handler whose scheme a 407 answer's "Proxy-Authenticate" offers (without regard to case), or
// no value when it offers none that is supported ("Basic" alone, say).
std::optional<TunnelHandler> tunnel_handler_for(std::string_view proxy_authenticate);

// Whether a challenge's "Proxy-Authenticate" is exactly two words, the first "NTLM".
bool is_ntlm_challenge(std::string_view proxy_authenticate);

}  // namespace quarn
