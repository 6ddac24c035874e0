/*
 * Asks for paths in the wrong case below a temporary directory and expects the spelling stored on
 * disk, or nothing when no entry fits. The file system must hold Pair/abc and Pair/ABC side by
 * side.
 */
#include "util/on_disk_spelling.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "os/file_status.h"

namespace quarn {
namespace {

using test_support::TempDir;

std::string text(const std::filesystem::path& path) { return path.string(); }

TEST(CaseAwarePaths, TheSpellingOnDiskClosestInCase) {
  TempDir dir;
  dir.write("Docs/Report.TXT", "x");
  dir.write("Pair/abc", "1");
  dir.write("Pair/ABC", "2");
  const std::string base = text(dir.path());

  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/report.txt"), base + "/Docs/Report.TXT");
  EXPECT_EQ(get_case_aware_sys_path(base + "/DOCS//report.txt/"), base + "/Docs/Report.TXT");
  // abC is one letter away from abc and two from ABC, so abc wins.
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/abC"), base + "/Pair/abc");
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/aBC"), base + "/Pair/ABC");
  // The inode outweighs the closer spelling.
  EXPECT_EQ(get_case_aware_sys_path(base + "/pair/abC", os::get_file_status(base + "/Pair/ABC").inode), base + "/Pair/ABC");
  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/missing.txt"), std::nullopt);
  EXPECT_EQ(get_case_aware_sys_path(base + "/docs/report.txt", 1), std::nullopt);
}

}  // namespace
}  // namespace quarn
