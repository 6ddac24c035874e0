/*
 * Hashes an open file in chunks of up to 64 KiB, so memory use does not grow with the file's size.
 */
#include "desktop_utils/open_file_sha1.h"

#include <array>
#include <span>

#include "desktop_utils/file_utils.h"

namespace quarn {

std::string open_file_sha1(os::File& file) {
  Sha1 sha1;
  std::array<char, 65536> buffer{};
  for (;;) {
    const std::size_t n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    sha1.update(std::span<const char>(buffer.data(), n));
  }
  return sha1.hex_digest();
}

}  // namespace quarn
