/*
 * Pins down how version texts are parsed, normalised, compared and refused, then how the running
 * application's version is read from configuration. The parsing tests need no set-up. The last one
 * relies on the configuration fixture for its starting version and overrides it case by case.
 */
#include "util/version_utils.h"

#include <gtest/gtest.h>

#include "conf/configuration.h"
#include "support/configuration_fixture.h"

namespace quarn {
namespace {

using test_support::ConfigurationTest;

TEST(VersionTest, NormalisationDropsTrailingZerosAfterMajorMinor) {
  const std::pair<const char*, const char*> cases[] = {
      {"4.0.8127.0", "4.0.8127"}, {"4.0.8127", "4.0.8127"}, {"4.0.0", "4.0"},      {"4.0", "4.0"},
      {"4", "4.0"},               {"4.1.0.0", "4.1"},       {"4.0.0.1", "4.0.0.1"}, {"10.20.30", "10.20.30"},
  };
  for (const auto& [text, normalised] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Version(text).to_string(), normalised);
    EXPECT_EQ(Version(text), Version(normalised));
  }
  EXPECT_EQ(fmt::format("{}", Version("4.0.8127.0")), "4.0.8127");
}

TEST(VersionTest, VersionsCompareNumberByNumber) {
  // Numeric order: 999 is below 8127, although "999" sorts after "8127" as text.
  EXPECT_LT(Version("4.0.999"), Version("4.0.8127"));
  EXPECT_LT(Version("4.0"), Version("4.0.0.1"));
  EXPECT_LT(Version("4.9.1"), Version("4.10"));
  EXPECT_GT(Version("5"), Version("4.99.99"));
  EXPECT_NE(Version("4.0.8127"), Version("4.0.8128"));
}

TEST(VersionTest, MalformedTextsAreRefused) {
  for (const char* text : {"", ".", "4.", ".4", "4..0", "4.x", "v4.0", "4.0-beta", "-1.0", "4.0 "}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Version{text}, VersionError);
  }
}

TEST_F(ConfigurationTest, CurrentVersionAndDeveloperBuilds) {
  EXPECT_EQ(current_version().to_string(), "4.0.8127");
  EXPECT_FALSE(is_developer_build());
  // Major and minor digits together: 4.0.8127 gives 40.
  EXPECT_EQ(current_migration_version(), 40);
  const std::pair<const char*, bool> cases[] = {{"4.1.0", true}, {"4.1.0.0", true}, {"4.1.2", false}, {"4.1.0.3", false}};
  for (const auto& [version, developer] : cases) {
    SCOPED_TRACE(version);
    // Lives for one pass, so each case starts from the fixture's version.
    ScopedConfigurationOverride app_version("client.app_version", version);
    EXPECT_EQ(is_developer_build(), developer);
  }
}

}  // namespace
}  // namespace quarn
