// Where the network layer asks which proxy carries a request. The proxy settings cache of the
// platform layer serves it (util/network/proxy_settings_source.h); a network layer built with
// DirectConnectionProxySource sends every request directly.
//
// Implementations are shared by every thread of their network layers and must be thread-safe.
#pragma once

#include <memory>
#include <string>

namespace quarn {

class ProxySource {
 public:
  virtual ~ProxySource() = default;
  // The proxy URL for the target ("https://host:port"), or "" for a direct connection. The
  // transport always hands this answer to the HTTP client, so the client never reads proxy
  // settings of its own from the environment.
  virtual std::string get_proxy_servers(const std::string& target_url) = 0;
  // Reads the system's proxy settings again (after a network failure).
  virtual void refresh_proxy_settings() = 0;
};

// No proxy, ever.
class DirectConnectionProxySource final : public ProxySource {
 public:
  std::string get_proxy_servers(const std::string& /*target_url*/) override { return ""; }
  void refresh_proxy_settings() override {}
};

inline std::shared_ptr<ProxySource> direct_connection_proxy_source() {
  static const auto source = std::make_shared<DirectConnectionProxySource>();
  return source;
}

}  // namespace quarn
