// Which proxy carries a request: the configured proxy when `proxy.use_proxy_settings_in_config` is
// on; otherwise, when `proxy.enabled` is on, the desktop's answer for the request's own host
// (libproxy: PAC file, WPAD, desktop settings), and where that names no proxy, the environment
// (`https_proxy`, `HTTPS_PROXY`, `http_proxy`). A host that the environment's `no_proxy` (or
// `NO_PROXY`) names goes direct whatever the desktop says.
//
//   ProxyServers proxies = ProxySettingsCache::get_shared_instance().get_proxy_servers(url);
//   // {} for a direct connection, else {"https": "https://proxy.corp:3128"}
//
// Answers are kept per target host ("scheme://host:port"), since a PAC file may send the API, the
// upload and the download hosts different ways. `refresh_proxy_settings` (the network layer calls
// it after a failed request) forgets them, so that the next request of each host asks again; at
// most one refresh per `min_seconds_between_refreshes` takes effect, so an outage that fails every
// thread's requests does not make every thread ask the desktop again.
//
// Threads: any thread. `mutex_` guards `entries_` and `last_refresh_`; it is never held while the
// desktop or the environment is asked. One thread asks for a host while the others that need the
// same host wait for its answer (without the lock). Proxy URLs are logged without user information.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/singleton.h"

namespace quarn {

// {scheme of the target: proxy URL}; empty for a direct connection.
using ProxyServers = std::map<std::string, std::string>;

struct ProxySettingsCacheOptions {
  // The desktop's proxies for a URL in libproxy's form ("direct://", "http://host:port"); none:
  // libproxy.
  std::function<std::vector<std::string>(const std::string& url)> system_proxies;
  // A variable of the environment; none: the process's environment.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // Seconds on a monotonic clock; none: the steady clock.
  std::function<double()> monotonic;
  double min_seconds_between_refreshes = 10;
};

class ProxySettingsCache final : public Singleton<ProxySettingsCache> {
 public:
  static constexpr bool explicit_init_required = false;

  ProxySettingsCache();
  explicit ProxySettingsCache(ProxySettingsCacheOptions options);
  ProxySettingsCache(const ProxySettingsCache&) = delete;
  ProxySettingsCache& operator=(const ProxySettingsCache&) = delete;

  // The proxy for the target, keyed by the target's scheme ("http" when it has none).
  ProxyServers get_proxy_servers(const std::string& target_url);
  // The same answer as one URL, "" for a direct connection.
  std::string proxy_url_for(const std::string& target_url);

  // Forgets every host's answer, unless the last refresh was less than the minimum interval ago.
  void refresh_proxy_settings();

 private:
  // The proxy for one host, asked of the desktop and the environment (without the lock).
  std::string look_up(const std::string& scheme, const std::string& host_url) const;
  std::string from_system(const std::string& scheme, const std::string& host_url) const;
  std::string from_environment(const std::string& scheme) const;

  ProxySettingsCacheOptions options_;
  std::mutex mutex_;  // guards entries_ and last_refresh_
  std::map<std::string, std::shared_future<std::string>> entries_;  // "scheme://host:port" -> proxy URL
  std::optional<double> last_refresh_;
};

}  // namespace quarn
