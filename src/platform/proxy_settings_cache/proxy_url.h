// Proxy addresses as the proxy settings cache stores and the transport reads them: the
// normalisation of a proxy answer into a URL, the parts of a target or proxy URL, the form of a
// proxy URL that may be logged, and the environment's no-proxy list.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The parts of "scheme://user:password@host:port/path". Texts are as written (not decoded); the
// host keeps the brackets of an IPv6 literal; the scheme is in lower case.
struct UrlParts {
  std::string scheme;    // "" when the text has none
  std::string userinfo;  // "user:password", "" when there is none
  std::string host;
  std::optional<int> port;
};
UrlParts parse_url_parts(std::string_view url);

// "host:port" of a target in lower case, the port defaulting to the scheme's (443, or 80 for http).
std::string target_host_key(std::string_view url);

// How a proxy answer is stored: empty stays empty; a text without "://" gets "//" in front (unless
// it starts with "//"); without a scheme it takes `scheme` (the cache key, "https" or "http"); a host
// part without ":" gets ":" + `proxy_port` when one is given. "proxy:3128" for "https" is stored as
// "https://proxy:3128".
std::string normalize_proxy_url(std::string_view scheme, std::string_view proxy_url,
                                std::optional<int> proxy_port = std::nullopt);

// The proxy URL without its user information, for logs and messages: "https://u:p@h:1" -> "https://h:1".
std::string proxy_url_for_log(std::string_view proxy_url);

// Whether a no-proxy list ("example.com, .corp.example:8443, 10.0.0.1, *") names the host of
// `target_url`: "*" names every host; an entry names its host and every host below it (a leading
// "." or "*." is the same); an entry with a port names only that port. Case is ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view target_url);

// Percent-decoding of user information ("a%40b" -> "a@b").
std::string percent_decode(std::string_view text);

}  // namespace quarn
