// The version of the running program and what kind of build it is.
//
// `Version` is a plain value type. The queries read the configuration store at each call; the only
// state kept is the cached answer of where the executable lives. Any thread may call them.
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop_utils/frozen_build.h"  // is_frozen_build, a version query of the bottom layer

namespace quarn {

// A version text that is not dotted numbers.
class VersionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A normalised version: the dotted numbers of a version text with the first two always kept and the
// zero numbers after them dropped, so "4.0.8127.0" equals "4.0.8127" and "4.0.0" equals "4.0".
// Versions compare number by number.
class Version {
 public:
  // Throws VersionError unless the text is one or more dotted decimal numbers ("4" reads as "4.0").
  explicit Version(std::string_view text);

  const std::vector<std::int64_t>& numbers() const { return numbers_; }
  // The kept numbers joined with ".".
  std::string to_string() const;
  // Every number after major.minor is zero (a build number of zero).
  bool is_developer_build() const { return numbers_.size() == 2; }

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) { return a.numbers_ <=> b.numbers_; }

 private:
  std::vector<std::int64_t> numbers_;
};

// The integer of `migration.version`.
std::int64_t current_migration_version();

// The normalised version of `client.app_version`.
Version current_version();

// Whether the current version is a developer build (see Version::is_developer_build).
bool is_developer_build();

}  // namespace quarn

template <>
struct fmt::formatter<quarn::Version> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::Version& version, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(version.to_string(), ctx);
  }
};
