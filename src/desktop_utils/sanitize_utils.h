// Masking of tokens, codes, URLs and maps before they reach a log line or telemetry.
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Keys whose values are secrets (matched without regard to case, as HTTP header names are).
inline constexpr std::array<std::string_view, 15> SENSITIVE_KEYS = {
    "Authorization", "access_token",       "refresh_token",
    "subject_token", "token",              "client_secret",
    "code",          "shared_link",        "jwt_private_key",
    "jwt_private_key_passphrase", "password", "Proxy-Authorization",
    "Cookie",        "Set-Cookie",         "assertion"};
// Keys whose values are URLs (their long path segments are masked).
inline constexpr std::array<std::string_view, 2> URL_KEYS = {"download_url", "url"};

// A value shorter than this shows none of its characters once masked.
inline constexpr std::size_t MIN_LENGTH_TO_SHOW_TOKEN_END = 16;

// "---" and the last 4 characters of the value; a value shorter than MIN_LENGTH_TO_SHOW_TOKEN_END
// gives "---" alone. The empty text stays empty.
std::string sanitized_token_or_code(std::string_view tokencode);
template <typename T>
  requires(!std::convertible_to<const T&, std::string_view>)
std::string sanitized_token_or_code(const T& tokencode) {
  return sanitized_token_or_code(std::string_view(fmt::format("{}", tokencode)));
}
// No value stays no value.
template <typename T>
std::optional<std::string> sanitized_token_or_code(const std::optional<T>& tokencode) {
  if (!tokencode) return std::nullopt;
  return sanitized_token_or_code(*tokencode);
}

// Free text (an exception's message, a server's answer quoted in it) with the value of every
// sensitive key masked as sanitized_token_or_code does: `key=value`, `key: value` and
// `"key": "value"` in any letter case of the key, and the credential after "Bearer ". Text
// without such a value is returned exactly as given.
std::string sanitized_text(std::string_view text);

// The URL with the values of its "code" and "state" parameters, and of every sensitive key, masked
// in the query and in the fragment (and wherever else those values occur in the URL's text).
std::string sanitized_url(std::string_view url);

// The URL with every path segment longer than 20 characters masked, and the values of sensitive
// query parameters masked; a URL with neither is returned exactly as given.
std::string sanitized_generic_url(std::string_view url);

// A copy of the map in which the values of sensitive keys (and of the additional keys) are masked
// (every text, number and truth inside them), URL keys' values go through sanitized_generic_url,
// and nested maps and lists are sanitised the same way.
nlohmann::json sanitized_dictionary(const nlohmann::json& dictionary,
                                    const std::vector<std::string>& additional_dangerous_keys = {});
std::map<std::string, std::string> sanitized_dictionary(const std::map<std::string, std::string>& dictionary,
                                                        const std::vector<std::string>& additional_dangerous_keys = {});

}  // namespace quarn
