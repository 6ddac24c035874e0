/*
 * Checks that is_frozen_build() follows the environment variable named by kFrozenBuildVariable,
 * and that it reports false in the build tree when the variable is unset.
 */
#include "desktop_utils/frozen_build.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_environment_variable.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

TEST(FrozenBuild, FrozenBuildIsForcedByTheEnvironmentAndFalseInTheBuildTree) {
  {
    ScopedEnvironmentVariable unforced(std::string(kFrozenBuildVariable), std::nullopt);
    EXPECT_FALSE(is_frozen_build());  // this test runs from the build tree
  }
  // A variable that is set but empty gives false, the same as "0" and "false".
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"0", false}, {"false", false}, {"", false}};
  for (const auto& [value, frozen] : cases) {
    SCOPED_TRACE(value);
    ScopedEnvironmentVariable forced(std::string(kFrozenBuildVariable), value);
    EXPECT_EQ(is_frozen_build(), frozen);
  }
}

}  // namespace
}  // namespace quarn
