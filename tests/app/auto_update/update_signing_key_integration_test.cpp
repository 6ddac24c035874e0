// The update signing key a build is configured with: only a Debug build, the build the tests run
// in, has the test key by default; an optimised build without a key of its own has automatic updates
// off, and the release preset refuses the test key, whose private half anyone can read here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kTestKey = "e0b41d2b64761b37f92ab8729bda9e7799aba8a9faf05cd2642fc65c5540017a";

std::string source_dir() {
  const char* dir = std::getenv("QUARN_TEST_SOURCE_DIR");
  return dir ? dir : "";
}

TEST(UpdateSigningKeyTest, TheReleasePresetRefusesTheTestKeyAtConfigureTime) {
  ASSERT_FALSE(source_dir().empty());
  const test_support::TempDir build;
  const test_support::ProgramResult result = test_support::run_program(
      "/usr/bin/cmake", {"-S", source_dir(), "-B", build.path().string(), "--preset", "release",
                         std::string("-DQUARN_UPDATE_SIGNING_PUBLIC_KEY=") + kTestKey});
  EXPECT_NE(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.err, HasSubstr("QUARN_UPDATE_SIGNING_PUBLIC_KEY is the test key")) << result.err;
}

TEST(UpdateSigningKeyTest, OnlyADebugBuildHasTheTestKeyByDefault) {
  ASSERT_FALSE(source_dir().empty());
  // A project of nothing but the key's configuration, which the build includes as it is.
  const test_support::TempDir project;
  std::ofstream(project.path() / "CMakeLists.txt")
      << "cmake_minimum_required(VERSION 3.25)\nproject(KeyOnly NONE)\ninclude(\"" << source_dir()
      << "/cmake/update_signing_key.cmake\")\nmessage(STATUS \"key: [${QUARN_UPDATE_SIGNING_PUBLIC_KEY}]\")\n";
  struct Case {
    std::string build_type;
    std::optional<std::string> key;  // none: not given
    bool configures;
    std::string says;
  };
  const std::string own_key(64, 'a');
  const std::vector<Case> cases = {
      {"Debug", std::nullopt, true, std::string("key: [") + kTestKey + "]"},
      {"RelWithDebInfo", std::nullopt, true, "this build has automatic updates off"},
      {"Release", std::nullopt, true, "key: []"},
      {"RelWithDebInfo", own_key, true, "key: [" + own_key + "]"},
      {"RelWithDebInfo", kTestKey, false, "is the test key"},
      {"MinSizeRel", "E0B41D2B64761B37F92AB8729BDA9E7799ABA8A9FAF05CD2642FC65C5540017A", false, "is the test key"},
      {"Debug", "e0b41d2b", false, "must be 64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build_type + " " + c.key.value_or("(no key)"));
    const test_support::TempDir build;
    std::vector<std::string> arguments = {"-S", project.path().string(), "-B", build.path().string(),
                                          "-DCMAKE_BUILD_TYPE=" + c.build_type};
    if (c.key) arguments.push_back("-DQUARN_UPDATE_SIGNING_PUBLIC_KEY=" + *c.key);
    const test_support::ProgramResult result = test_support::run_program("/usr/bin/cmake", arguments);
    EXPECT_EQ(result.exit_code == 0, c.configures) << result.out << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace quarn
