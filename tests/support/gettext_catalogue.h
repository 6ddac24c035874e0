// For tests: writes a gettext message catalogue (.mo), so that the translation function can be
// tested against a real catalogue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test_support {

// Writes a gettext catalogue (.mo) with the given translations, sorted as the format wants.
inline void write_catalogue(const std::filesystem::path& path, std::vector<std::pair<std::string, std::string>> entries) {
  std::sort(entries.begin(), entries.end());
  const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
  const std::uint32_t originals_table = 28;
  const std::uint32_t translations_table = originals_table + 8 * count;
  std::uint32_t data = translations_table + 8 * count;
  std::vector<std::uint32_t> header = {0x950412de, 0, count, originals_table, translations_table, 0, 0};
  std::vector<std::uint32_t> tables;
  std::string strings;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [original, translation] : entries) {
      const std::string& text = pass == 0 ? original : translation;
      tables.push_back(static_cast<std::uint32_t>(text.size()));
      tables.push_back(data + static_cast<std::uint32_t>(strings.size()));
      strings += text;
      strings += '\0';
    }
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (std::uint32_t word : header) out.write(reinterpret_cast<const char*>(&word), 4);
  for (std::uint32_t word : tables) out.write(reinterpret_cast<const char*>(&word), 4);
  out << strings;
}

}  // namespace quarn::test_support
