#include "desktop_utils/frozen_build.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quarn_deployment.h"

namespace quarn {

namespace {

// The installation puts a marker file beside the program (see the install rules): a program with
// it is the packaged build wherever the installation was moved; a program in a build tree has none.
std::filesystem::path own_executable() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

bool executable_is_installed() {
  const std::filesystem::path executable = own_executable();
  if (executable.empty()) return false;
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

bool is_distribution_packaged_install() {
  if (const char* forced = std::getenv(std::string(kDistributionPackageVariable).c_str())) {
    const std::string_view value(forced);
    return value == "1" || value == "true";
  }
  static const bool under_usr = [] {
    const std::string executable = own_executable().string();
    return is_frozen_build() && executable.rfind("/usr/", 0) == 0;
  }();
  return under_usr;
}

}  // namespace quarn
