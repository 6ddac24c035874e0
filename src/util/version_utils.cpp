/*
 * Turns a dotted text into a trimmed list of numbers, on which comparison, printing and the
 * developer-build test all rest.
 */
#include "util/version_utils.h"

#include <charconv>

#include "conf/configuration.h"

namespace quarn {

Version::Version(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "4.0b"; the empty check covers "", "4." and "4..0".
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || number < 0)
      throw VersionError(fmt::format("Not a version: \"{}\"", text));
    numbers_.push_back(number);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (numbers_.size() < 2) numbers_.resize(2, 0);
  while (numbers_.size() > 2 && numbers_.back() == 0) numbers_.pop_back();
}

std::string Version::to_string() const { return fmt::format("{}", fmt::join(numbers_, ".")); }

std::int64_t current_migration_version() { return Configuration::get_shared_instance().get_int("migration.version"); }

Version current_version() { return Version(Configuration::get_shared_instance().get_string("client.app_version")); }

bool is_developer_build() { return current_version().is_developer_build(); }

}  // namespace quarn
