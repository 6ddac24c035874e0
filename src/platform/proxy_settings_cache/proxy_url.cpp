#include "platform/proxy_settings_cache/proxy_url.h"

#include <charconv>

#include "desktop_utils/string_utils.h"
#include "os/text.h"

namespace quarn {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// The host and port of an authority "host", "host:port", "[v6]" or "[v6]:port".
void split_host_port(std::string_view authority, UrlParts& parts) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close != std::string_view::npos) {
      parts.host = std::string(authority.substr(0, close + 1));
      if (close + 1 < authority.size() && authority[close + 1] == ':')
        parts.port = parse_port(authority.substr(close + 2));
      return;
    }
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = std::string(authority);
    return;
  }
  parts.host = std::string(authority.substr(0, colon));
  parts.port = parse_port(authority.substr(colon + 1));
}

int default_port(std::string_view scheme) { return scheme == "http" ? 80 : 443; }

}  // namespace

UrlParts parse_url_parts(std::string_view url) {
  UrlParts parts;
  url = trim(url);
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    parts.scheme = ascii_lower(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  } else if (url.starts_with("//")) {
    url.remove_prefix(2);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  split_host_port(authority, parts);
  return parts;
}

std::string target_host_key(std::string_view url) {
  const UrlParts parts = parse_url_parts(url);
  const std::string scheme = parts.scheme.empty() ? "http" : parts.scheme;
  return ascii_lower(parts.host) + ":" + std::to_string(parts.port.value_or(default_port(scheme)));
}

std::string normalize_proxy_url(std::string_view scheme, std::string_view proxy_url, std::optional<int> proxy_port) {
  proxy_url = trim(proxy_url);
  if (proxy_url.empty()) return "";
  std::string url(proxy_url);
  if (url.find("://") == std::string::npos && !url.starts_with("//")) url = "//" + url;
  if (url.starts_with("//")) url = std::string(scheme) + ":" + url;
  // The host part: after "://" and any user information, up to a path.
  const auto start = url.find("://") + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string_view authority(url.data() + start, end - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const bool has_port = authority.starts_with("[") ? authority.find("]:") != std::string_view::npos
                                                   : authority.find(':') != std::string_view::npos;
  if (!has_port && proxy_port) url.insert(end, ":" + std::to_string(*proxy_port));
  return url;
}

std::string proxy_url_for_log(std::string_view proxy_url) {
  const auto sep = proxy_url.find("://");
  const std::size_t start = sep == std::string_view::npos ? (proxy_url.starts_with("//") ? 2 : 0) : sep + 3;
  auto end = proxy_url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = proxy_url.size();
  const auto at = proxy_url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(proxy_url);
  return std::string(proxy_url.substr(0, start)) + std::string(proxy_url.substr(start + at + 1));
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view target_url) {
  const UrlParts target = parse_url_parts(target_url);
  std::string host = ascii_lower(target.host);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int port = target.port.value_or(default_port(target.scheme.empty() ? "http" : target.scheme));
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find_first_of(", ");
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    UrlParts parts;
    split_host_port(entry, parts);
    std::string name = ascii_lower(parts.host);
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with(".")) name.erase(0, 1);
    if (name.empty()) continue;
    if (parts.port && *parts.port != port) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

std::string percent_decode(std::string_view text) { return os::percent_decode(text); }

}  // namespace quarn
