// Byte-string helpers of the port: stepping through UTF-8, checking it, trimming, hexadecimal,
// percent-decoding. The foundation's
// text utilities build on these, so both layers read UTF-8 the same way.
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::os {

// One step through UTF-8: the length of the well-formed sequence at a position, or, when it is
// ill-formed, the length of its maximal ill-formed subpart (at least 1), which is replaced as one.
struct Utf8Step {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

// The step at `pos`, which must be inside `bytes`.
Utf8Step utf8_step(std::string_view bytes, std::size_t pos);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// ASCII letters lowered or raised, every other byte kept: no locale plays a part, so protocol
// tokens, names of enumerations and the like compare the same in every locale (in a Turkish one,
// the C library would raise "i" to something else than "I").
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equality of two texts whose ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The white space of the ASCII range: blank, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// The text without the characters of `chars` at either end.
std::string_view strip(std::string_view text, std::string_view chars = kAsciiBlanks);

// Bytes written as lower-case hexadecimal digits, two per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// The bytes that an even number of hexadecimal digits (of either case, nothing else) write; none
// for any other text.
std::optional<std::vector<unsigned char>> bytes_from_hex(std::string_view hex);

// What a "+" stands for in percent-encoded text: itself (paths, user information) or a blank (the
// names and values of a query or a form).
enum class PercentPlus { kept, blank };

// Percent-decoding: each "%" followed by two hexadecimal digits becomes the byte they write; any
// other "%" stays as it is.
std::string percent_decode(std::string_view text, PercentPlus plus = PercentPlus::kept);

// Percent-decoding of text that must be well formed: none when a "%" is not followed by two
// hexadecimal digits. A "+" is kept.
std::optional<std::string> percent_decode_exact(std::string_view text);

}  // namespace quarn::os
