// Bytes written as lower-case hexadecimal digits, two per byte (digests, random tokens, keys).
// Free functions without state; any thread.
#pragma once

#include <span>
#include <string>

namespace quarn {

std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace quarn
