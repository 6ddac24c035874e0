// Byte-string helpers of the port: stepping through UTF-8, checking it, trimming, hexadecimal. The foundation's
// text utilities build on these, so both layers read UTF-8 the same way.
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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

// The white space of the ASCII range: blank, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// The text without the characters of `chars` at either end.
std::string_view strip(std::string_view text, std::string_view chars = kAsciiBlanks);

// Bytes written as lower-case hexadecimal digits, two per byte.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace quarn::os
