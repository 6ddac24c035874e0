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

}  // namespace quarn
