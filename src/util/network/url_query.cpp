/*
 * Writes and reads URL query text. Both encoders go through quote() and differ in how they treat a
 * space; reading splits the raw query first and decodes each piece afterwards, so an escaped
 * separator stays part of its value.
 */
#include "util/network/url_query.h"

#include <cctype>

#include "os/text.h"

namespace quarn {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~'; }

std::string quote(std::string_view text, std::string_view safe, bool plus_for_space) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The range test comes first because isalnum depends on the locale; bytes from 0x80 up are
    // thus escaped everywhere, and "é" in UTF-8 becomes "%C3%A9".
    if (c < 0x80 && (is_unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string unquote_plus(std::string_view text) { return os::percent_decode(text, os::PercentPlus::blank); }

}  // namespace

std::string percent_encode(std::string_view text, std::string_view safe) { return quote(text, safe, false); }

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    // With no safe characters a literal "+" becomes "%2B", so it can't be mistaken for a space.
    out += quote(key, "", true);
    out += '=';
    out += quote(value, "", true);
  }
  return out;
}

QueryPairs parse_url_query(std::string_view url) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = url.substr(question + 1);
  // Without a "#", find gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  QueryPairs out;
  while (!query.empty()) {
    const auto amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // For "a=x%26y&b=&c" this yields only the pair a, "x&y".
    std::string value = unquote_plus(pair.substr(eq + 1));
    if (value.empty()) continue;
    out.emplace_back(unquote_plus(pair.substr(0, eq)), std::move(value));
  }
  return out;
}

std::optional<std::string> first_query_value(std::string_view url, std::string_view key) {
  for (auto& [k, v] : parse_url_query(url)) {
    // Keys are compared decoded, and "k=&k=2" gives "2" since the empty pair was dropped.
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

}  // namespace quarn
