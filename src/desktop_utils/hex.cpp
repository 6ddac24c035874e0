/*
 * Passes the bytes unchanged to the os layer's hexadecimal conversion.
 */
#include "desktop_utils/hex.h"

#include "os/text.h"

namespace quarn {

std::string to_hex(std::span<const unsigned char> bytes) { return os::to_hex(bytes); }

}  // namespace quarn
