/*
 * Forwards proxy lookups and refreshes to the settings cache it holds.
 */
#include "util/network/proxy_settings_source.h"

namespace quarn {

// The shared instance is not owned, so the deleter does nothing.
ProxySettingsSource::ProxySettingsSource()
    : cache_(&ProxySettingsCache::get_shared_instance(), [](ProxySettingsCache*) {}) {}

ProxySettingsSource::ProxySettingsSource(std::shared_ptr<ProxySettingsCache> cache) : cache_(std::move(cache)) {}

std::string ProxySettingsSource::get_proxy_servers(const std::string& target_url) {
  return cache_->proxy_url_for(target_url);
}

void ProxySettingsSource::refresh_proxy_settings() { cache_->refresh_proxy_settings(); }

}  // namespace quarn
