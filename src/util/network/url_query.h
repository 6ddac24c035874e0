// Query texts of URLs, as the OAuth2 client builds and reads them: percent-encoding, form
// encoding ("a=1&b=x+y") and reading the values of a URL's query.
//
// Free functions without state; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Every byte but the ASCII letters, digits, "_.-~" and the characters of `safe` as "%XX" (upper-case
// hexadecimal), so a UTF-8 text keeps its bytes.
std::string percent_encode(std::string_view text, std::string_view safe = "");

// "key=value&..." with keys and values percent-encoded and spaces written as "+".
std::string form_urlencode(const QueryPairs& pairs);

// The pairs of the query of `url` (what follows the first "?" up to any "#"), "+" read as a space
// and percent escapes decoded. Pairs whose value is empty are left out, as are texts without "=".
QueryPairs parse_url_query(std::string_view url);

// The first value of `key` in the query of `url`, or none.
std::optional<std::string> first_query_value(std::string_view url, std::string_view key);

}  // namespace quarn
