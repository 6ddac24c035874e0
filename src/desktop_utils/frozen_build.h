// What kind of build is running: the packaged, installed program or one run from a developer's
// tree. The logging and the version queries both ask, so it lives at the bottom layer.
//
// The answer about the executable is found once and cached; any thread may ask.
#pragma once

#include <string_view>

namespace quarn {

// The name of the environment variable that forces `is_frozen_build` ("1" or "true": packaged; "0",
// "false" or empty: a developer's tree). Tests set it.
inline constexpr std::string_view kFrozenBuildVariable = "QUARN_FROZEN_BUILD";

// True when running as the packaged, installed build: the installation's marker file
// ("quarn-sync.installed") lies beside the executable, wherever the installation was moved. False
// when run from a developer's tree. The environment variable above takes precedence.
bool is_frozen_build();

// True when the packaged build was installed by the distribution's package manager: the program
// lives under /usr. Such an installation is updated by the package manager, never by the program.
// The environment variable QUARN_DISTRIBUTION_PACKAGE ("1"/"true" or "0"/"false") takes precedence.
bool is_distribution_packaged_install();
inline constexpr std::string_view kDistributionPackageVariable = "QUARN_DISTRIBUTION_PACKAGE";

}  // namespace quarn
