#include "util/version_utils.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "conf/configuration.h"
#include "quarn_deployment.h"

namespace quarn {

Version::Version(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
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

namespace {

// The installation puts a marker file beside the program (see the install rules): a program with
// it is the packaged build wherever the installation was moved; a program in a build tree has none.
bool executable_is_installed() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
  const std::filesystem::path executable(std::string(buffer, static_cast<std::size_t>(length)));
  std::error_code error;
  return std::filesystem::is_regular_file(executable.parent_path() / deployment::kInstallMarkerName, error);
}

}  // namespace

bool is_frozen_build() {
  if (const char* forced = std::getenv(std::string(kFrozenBuildVariable).c_str())) {
    const std::string_view value(forced);
    return value == "1" || value == "true";
  }
  static const bool installed = executable_is_installed();
  return installed;
}

std::int64_t current_migration_version() { return Configuration::get_shared_instance().get_int("migration.version"); }

Version current_version() { return Version(Configuration::get_shared_instance().get_string("client.app_version")); }

bool is_developer_build() { return current_version().is_developer_build(); }

}  // namespace quarn
