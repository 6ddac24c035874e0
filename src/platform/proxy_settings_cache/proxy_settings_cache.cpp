/*
 * Decides which proxy a request to a given URL goes through. The configuration comes first: it can
 * name a fixed proxy or leave proxies off. Otherwise the answer is looked up once per scheme and
 * host and kept as a shared future until a refresh empties the cache, so simultaneous requests to
 * one host share a single lookup. A lookup goes through the bypass list, the system's answer and
 * the environment, in that order. The mutex guards the entries and the time of the last refresh,
 * and is not held during a lookup.
 */
#include "platform/proxy_settings_cache/proxy_settings_cache.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "conf/configuration.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/system_web_proxy.h"
#include "platform/proxy_settings_cache/proxy_url.h"

namespace quarn {
namespace {

// Fills in the functions the caller left empty, so the rest of the class calls them without
// testing.
ProxySettingsCacheOptions with_defaults(ProxySettingsCacheOptions options) {
  if (!options.system_proxies) options.system_proxies = &os::system_proxies_for_url;
  if (!options.environment) {
    options.environment = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      if (!value) return std::nullopt;
      return std::string(value);
    };
  }
  if (!options.monotonic) {
    // A steady clock keeps changes of the wall clock from stretching or cutting short the pause
    // between refreshes.
    options.monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  return options;
}

bool config_flag(const Configuration& config, const char* key) {
  return config.contains(key) && config.get_bool(key);
}

}  // namespace

ProxySettingsCache::ProxySettingsCache() : ProxySettingsCache(ProxySettingsCacheOptions{}) {}

ProxySettingsCache::ProxySettingsCache(ProxySettingsCacheOptions options) : options_(with_defaults(std::move(options))) {}

ProxyServers ProxySettingsCache::get_proxy_servers(const std::string& target_url) {
  const UrlParts target = parse_url_parts(target_url);
  const std::string scheme = target.scheme.empty() ? "http" : target.scheme;

  const auto& config = Configuration::get_shared_instance();
  // Tested before "proxy.enabled", so a configured proxy applies even when that flag is off. Its
  // URL is returned as written, neither normalized nor cached.
  if (config_flag(config, "proxy.use_proxy_settings_in_config")) {
    if (!config.contains("proxy.proxy_server_url")) {
      QLOG_ERROR("proxy.use_proxy_settings_in_config is on but no proxy.proxy_server_url is set; going direct");
      return {};
    }
    return {{scheme, config.get_string("proxy.proxy_server_url")}};
  }
  if (!config_flag(config, "proxy.enabled")) return {};

  // The host's URL, without path or query: a PAC file learns which host is asked, nothing more.
  const std::string host_url = scheme + "://" + target_host_key(target_url) + "/";
  std::shared_future<std::string> answer;
  std::promise<std::string> mine;
  bool asks = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(host_url);
    // The first caller for a host enters the future of its own promise and takes on the lookup;
    // later callers find the entry and only wait. Finding and entering happen under one lock, so
    // two callers cannot both become the first.
    if (it == entries_.end()) {
      it = entries_.emplace(host_url, mine.get_future().share()).first;
      asks = true;
    }
    answer = it->second;
  }
  if (asks) {
    std::string proxy;
    // Done without the lock, so a slow lookup holds up only callers for the same host. No
    // exception may leave before the promise is set: waiting callers would get a broken promise,
    // and the entry would stay in the map. A failure becomes an empty answer, kept like any other
    // until the next refresh.
    try {
      proxy = look_up(scheme, host_url);
    } catch (const std::exception& e) {
      QLOG_WARNING("System error getting proxy {}. Assuming no proxy", e.what());
    } catch (...) {
      QLOG_WARNING("System error getting proxy {}. Assuming no proxy", "(unknown)");
    }
    QLOG_DEBUG("Proxy settings after refreshing: {}", proxy.empty() ? "{}" : "{" + scheme + ": " + proxy_url_for_log(proxy) + "}");
    mine.set_value(std::move(proxy));
  }
  // Returns at once for the caller that did the lookup; the others block here until it is done. An
  // empty string means no proxy.
  const std::string proxy = answer.get();
  if (proxy.empty()) return {};
  return {{scheme, proxy}};
}

std::string ProxySettingsCache::proxy_url_for(const std::string& target_url) {
  const ProxyServers servers = get_proxy_servers(target_url);
  return servers.empty() ? std::string() : servers.begin()->second;
}

void ProxySettingsCache::refresh_proxy_settings() {
  const double now = options_.monotonic();
  std::map<std::string, std::shared_future<std::string>> forgotten;
  {
    std::lock_guard lock(mutex_);
    // With a minimum of 30 seconds and a refresh at 100, a call at 120 does nothing and one at 130
    // refreshes. The first call always refreshes.
    if (last_refresh_ && now - *last_refresh_ < options_.min_seconds_between_refreshes) {
      QLOG_DEBUG("Proxy settings were refreshed {:.1f} s ago; not again yet", now - *last_refresh_);
      return;
    }
    last_refresh_ = now;
    // Swapping leaves the old entries to be destroyed after the lock is released. A lookup still
    // running is not disturbed: its callers hold their own copies of the future, while the next
    // request starts a new lookup.
    forgotten.swap(entries_);
  }
  QLOG_DEBUG("Proxy settings refreshed: {} hosts ask again on their next request", forgotten.size());
}

std::string ProxySettingsCache::look_up(const std::string& scheme, const std::string& host_url) const {
  // The environment's bypass list holds for every answer: libproxy reports the proxy variables
  // as its own answer, without the domain matching of no_proxy.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto list = options_.environment(name); list && !list->empty()) {
      if (no_proxy_matches(*list, host_url)) {
        QLOG_DEBUG("bypassing proxy for request to {}", host_url);
        return "";
      }
      // The first list that is not empty decides alone: when no_proxy is set but does not match,
      // NO_PROXY is not read.
      break;
    }
  }
  std::string proxy = from_system(scheme, host_url);
  // Reached for every empty system answer, whether it came from "direct", an error or a list with
  // no usable entry.
  if (proxy.empty()) proxy = from_environment(scheme);
  return proxy;
}

std::string ProxySettingsCache::from_system(const std::string& scheme, const std::string& host_url) const {
  std::vector<std::string> answers;
  // Caught here and not left to the caller, so that the environment is still tried after the
  // system lookup fails.
  try {
    answers = options_.system_proxies(host_url);
  } catch (const std::exception& e) {
    QLOG_WARNING("System error getting proxy {}. Assuming no proxy", e.what());
    return "";
  }
  for (const std::string& answer : answers) {
    const UrlParts parts = parse_url_parts(answer);
    if (parts.scheme == "direct") return "";
    if (parts.scheme != "http" && parts.scheme != "https") {
      QLOG_DEBUG("Skipping the system proxy {} of a kind not used", proxy_url_for_log(answer));
      continue;
    }
    if (parts.host.empty()) continue;
    // The authority of the answer, stored under the target's scheme like any system answer.
    std::string authority = parts.userinfo.empty() ? parts.host : parts.userinfo + "@" + parts.host;
    return normalize_proxy_url(scheme, authority, parts.port);
  }
  return "";
}

std::string ProxySettingsCache::from_environment(const std::string& scheme) const {
  // An https target falls back to http_proxy when neither https variable has a value; an http
  // target reads http_proxy alone.
  const std::vector<const char*> names =
      scheme == "https" ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "http_proxy"}
                        : std::vector<const char*>{"http_proxy"};
  std::optional<std::string> proxy;
  for (const char* name : names) {
    proxy = options_.environment(name);
    if (proxy && !proxy->empty()) break;
  }
  // A variable set to an empty string is passed over like an unset one, so after the loop the
  // value may be missing or empty, and both mean no proxy.
  if (!proxy || proxy->empty()) return "";
  return normalize_proxy_url(scheme, *proxy);
}

}  // namespace quarn
