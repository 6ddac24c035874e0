/*
 * Runs the built quarn-paths program with a fresh home folder and checks its exit code, the paths
 * and setting it prints for both modes, and which files and folders it must not have created.
 */
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

TEST(QuarnPaths, PrintsEveryFolderAndFileOfBothModes) {
  test_support::TempDir home;
  // The registry file named here does not exist, so no machine policy applies and the default
  // notification setting is expected in the output.
  auto result = test_support::run_program(test_support::built_program_path("quarn-paths"), {},
                                          {{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", std::nullopt},
                                           {"QUARN_HKLM_REGISTRY_FILE", (home / "none.json").string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string base = home.path().string() + "/.local/share";
  for (const std::string& expected :
       {std::string("[GEN4]"), std::string("[QUARN_DESKTOP]"), base + "/Quarn Sync/sync.db",
        base + "/Quarn Sync/Logs/Cache/metrics.db", base + "/Quarn/Quarn Sync/data/sync.db",
        base + "/Quarn/Quarn Sync/logs", std::string("SHOW_BOTH_NOTIFICATION_TYPES")}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
  // No file is created, nor any folder of the drive mode.
  EXPECT_FALSE(std::filesystem::exists(base + "/Quarn Sync/sync.db"));
  // The logs path is printed, yet its folder must stay absent: printing a path must not create it.
  EXPECT_FALSE(std::filesystem::exists(base + "/Quarn Sync/Logs"));
  EXPECT_FALSE(std::filesystem::exists(base + "/Quarn"));
}

}  // namespace
}  // namespace quarn
