// The proxy settings cache of the platform layer as the network layer's proxy source: every
// request asks it for the proxy of its own host, and a failed request makes it refresh.
//
//   NetworkLayerOptions options;
//   options.proxies = std::make_shared<ProxySettingsSource>(my_cache);   // default: the shared cache
//
// Thread-safe as the cache is. The cache must outlive the source.
#pragma once

#include <memory>
#include <string>

#include "platform/proxy_settings_cache/proxy_settings_cache.h"
#include "util/network/proxy_source.h"

namespace quarn {

class ProxySettingsSource final : public ProxySource {
 public:
  // The process's shared cache.
  ProxySettingsSource();
  explicit ProxySettingsSource(std::shared_ptr<ProxySettingsCache> cache);

  std::string get_proxy_servers(const std::string& target_url) override;
  void refresh_proxy_settings() override;

 private:
  std::shared_ptr<ProxySettingsCache> cache_;
};

}  // namespace quarn
