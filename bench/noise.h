// Content for the benches' input files: xorshift noise (nothing for a compressor or a
// deduplicator), different for each seed, the same for the same seed.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "desktop_utils/byte_stream.h"

namespace quarn::bench {

// Fills `out` with the noise of `seed`.
inline void fill_noise(std::span<char> out, std::uint64_t seed) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (seed * 0xBF58476D1CE4E5B9ULL);
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out.data() + i, &state, std::min<std::size_t>(8, out.size() - i));
  }
}

// Writes `size` bytes of the noise of `seed` to `path` (made or truncated).
inline void write_noise_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 0) {
  FileStream out(path, O_WRONLY | O_CREAT | O_TRUNC);
  std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, (size + 7) / 8 * 8)), '\0');
  fill_noise(block, seed);
  for (std::uint64_t written = 0; written < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(std::span<const char>(block.data(), n));
    written += n;
    if (written < size) fill_noise(block, seed + written);
  }
}

}  // namespace quarn::bench
