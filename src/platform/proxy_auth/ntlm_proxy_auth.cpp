/*
 * Reads the configured proxy account and interprets the "Proxy-Authenticate" text of a proxy's
 * answer. The account is read once, at construction, so a later change of the configuration
 * reaches only objects made afterwards. The two functions on the header text use neither the
 * object nor the configuration.
 */
#include "platform/proxy_auth/ntlm_proxy_auth.h"

#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/string_utils.h"

namespace quarn {

NTLMProxyAuth::NTLMProxyAuth(std::string proxy_server)
    : proxy_server_(std::move(proxy_server)), credentials_(configured_credentials()) {}

std::optional<ProxyCredentials> NTLMProxyAuth::configured_credentials() {
  const auto& config = Configuration::get_shared_instance();
  if (!config.contains("proxy.use_proxy_settings_in_config") || !config.get_bool("proxy.use_proxy_settings_in_config"))
    return std::nullopt;
  if (!config.contains("proxy.ntlm_proxy.username") || !config.contains("proxy.ntlm_proxy.password"))
    return std::nullopt;
  ProxyCredentials credentials;
  credentials.username = config.get_string("proxy.ntlm_proxy.username");
  credentials.password = config.get_string("proxy.ntlm_proxy.password");
  if (config.contains("proxy.ntlm_proxy.domain")) credentials.domain = config.get_string("proxy.ntlm_proxy.domain");
  // An empty user name counts as no account, whereas a missing domain just leaves that field
  // empty.
  if (credentials.username.empty()) return std::nullopt;
  return credentials;
}

std::optional<TunnelHandler> tunnel_handler_for(std::string_view proxy_authenticate) {
  // The scheme may stand anywhere in the text, so "Negotiate, NTLM" selects the NTLM handler too.
  if (ascii_lower(proxy_authenticate).find("ntlm") != std::string::npos) return TunnelHandler::NTLM;
  return std::nullopt;
}

bool is_ntlm_challenge(std::string_view proxy_authenticate) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < proxy_authenticate.size()) {
    while (i < proxy_authenticate.size() && proxy_authenticate[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < proxy_authenticate.size() && proxy_authenticate[i] != ' ') ++i;
    if (i > start) words.push_back(proxy_authenticate.substr(start, i - start));
  }
  // Runs of spaces separate words only once. "NTLM" alone, an offer without a message, gives
  // false, and so does "ntlm abc", since case matters here.
  return words.size() == 2 && words[0] == "NTLM";
}

}  // namespace quarn
