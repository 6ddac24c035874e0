// JSON parsing with a bound on how deeply arrays and objects nest, for every text another process,
// a socket or a file on disk hands the client. The parser itself keeps its nesting on the heap, but
// copying, comparing and printing a value recurse once per level: a line of a few hundred thousand
// "[" would overflow the stack of whichever thread touches the value next.
//
//   const nlohmann::json request = os::parse_bounded_json_or_discarded(line);   // is_discarded() when refused
//   const auto hive = os::parse_bounded_json<nlohmann::ordered_json>(text);     // keeps the keys' order
//
// For nlohmann::json and nlohmann::ordered_json. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn::os {

// Deeper than any message, cache entry or stored file of the client nests.
inline constexpr std::size_t kMaximumJsonDepth = 64;

// Like Json::parse(text): throws nlohmann::json::parse_error for malformed text and for arrays and
// objects nested deeper than `maximum_depth` (the outermost one is level 1).
template <typename Json = nlohmann::json>
Json parse_bounded_json(std::string_view text, std::size_t maximum_depth = kMaximumJsonDepth);

// Like Json::parse(text, nullptr, false): a discarded value for malformed text and for nesting
// deeper than `maximum_depth`.
template <typename Json = nlohmann::json>
Json parse_bounded_json_or_discarded(std::string_view text, std::size_t maximum_depth = kMaximumJsonDepth);

extern template nlohmann::json parse_bounded_json<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json parse_bounded_json<nlohmann::ordered_json>(std::string_view, std::size_t);
extern template nlohmann::json parse_bounded_json_or_discarded<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json parse_bounded_json_or_discarded<nlohmann::ordered_json>(std::string_view,
                                                                                                std::size_t);

}  // namespace quarn::os
