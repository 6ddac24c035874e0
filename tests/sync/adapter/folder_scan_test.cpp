/*
 * Runs FolderScan and PathNativeIDValidator on small trees in a temporary directory, through a
 * LocalOSFS rooted there. A scan hands out one entry per next() until it has none left, and lists
 * a folder's children when it hands out the folder, so a test can change the disk between two
 * calls. An entry that fails its check is dropped from the scan but stays readable through
 * last_tree_node(), and retry_nodes() puts it back. The last test covers the identity check around
 * a single operation.
 */
#include "sync/adapter/folder_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/configuration_fixture.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

class FolderScanTest : public test_support::ConfigurationTest {
 protected:
  void write(const std::string& relative) { std::ofstream(dir_ / relative) << "x"; }
  void mkdir(const std::string& relative) { std::filesystem::create_directory(dir_ / relative); }

  test_support::TempDir dir_;
};

// Drains the scan. An exception from next() passes through, and the paths gathered up to then are
// lost.
std::vector<std::string> walk(FolderScan& scan) {
  std::vector<std::string> paths;
  while (auto entry = scan.next()) paths.push_back(entry->path);
  return paths;
}

TEST_F(FolderScanTest, BreadthFirstWithParents) {
  mkdir("top");
  write("top/a");
  write("top/b");
  mkdir("top/sub");
  write("top/sub/c");
  LocalOSFS fs(dir_.path().string());
  FolderScan scan("top", std::nullopt, std::nullopt, fs);
  std::vector<FolderScanEntry> entries;
  while (auto entry = scan.next()) entries.push_back(*entry);
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(entries[0].path, "top");
  EXPECT_EQ(entries[4].path, "top/sub/c");  // after every item of top
  // Siblings arrive in the order of the directory listing, which is not fixed, so entries 1 to 3
  // are sorted before they are compared.
  std::vector<std::string> second_level = {entries[1].path, entries[2].path, entries[3].path};
  std::sort(second_level.begin(), second_level.end());
  EXPECT_EQ(second_level, (std::vector<std::string>{"top/a", "top/b", "top/sub"}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(entries[i].parent_native_id, entries[0].file_info.native_id);
  EXPECT_TRUE(scan.is_empty());
}

TEST_F(FolderScanTest, AWalkStartedOnAFileReturnsJustIt) {
  write("f");
  LocalOSFS fs(dir_.path().string());
  FolderScan scan("f", std::nullopt, std::nullopt, fs);
  EXPECT_EQ(walk(scan), std::vector<std::string>{"f"});
}

TEST_F(FolderScanTest, AFolderRenamedBetweenListingAndReadingGivesInvalidNativeIdAndIsRetried) {
  mkdir("top");
  mkdir("top/sub");
  write("top/sub/c");
  LocalOSFS fs(dir_.path().string());
  FolderScan scan("top", std::nullopt, std::nullopt, fs);
  ASSERT_EQ(scan.next()->path, "top");
  ASSERT_EQ(scan.next()->path, "top/sub");  // lists c
  std::filesystem::rename(dir_ / "top/sub", dir_ / "top/moved");
  EXPECT_THROW(scan.next(), InvalidNativeID);
  ASSERT_TRUE(scan.last_tree_node());
  // Copied, because the same node is handed to retry_nodes() twice, after further calls of next().
  const TreeNode failed = *scan.last_tree_node();
  EXPECT_EQ(failed.name, "c");
  EXPECT_EQ(failed.parent_path, "top/sub");
  // A failed node is not queued again by itself: the scan stays empty until retry_nodes() gets the
  // node.
  EXPECT_TRUE(scan.is_empty());

  // Put back (another folder now at the old path fails too; the same folder passes).
  mkdir("top/sub");
  scan.retry_nodes({failed});
  EXPECT_THROW(scan.next(), InvalidNativeID);
  std::filesystem::remove(dir_ / "top/sub");
  std::filesystem::rename(dir_ / "top/moved", dir_ / "top/sub");
  scan.retry_nodes({failed});
  EXPECT_EQ(walk(scan), std::vector<std::string>{"top/sub/c"});
}

TEST_F(FolderScanTest, TheValidatorChecksAroundTheOperationOnly) {
  mkdir("d");
  LocalOSFS fs(dir_.path().string());
  PathNativeIDValidator validator(fs);
  const LocalNativeID id = fs.extended_api().get_file_info_from_path("d").native_id;
  EXPECT_EQ(validator.validate("d", id, [] { return 3; }), 3);
  // The item is replaced during the operation.
  EXPECT_THROW(validator.validate("d", id,
                                  [&] {
                                    // The old folder is renamed and not removed, so it keeps its
                                    // inode and the new d cannot be given the same one.
                                    std::filesystem::rename(dir_ / "d", dir_ / "d-old");
                                    mkdir("d");
                                  }),
               InvalidNativeID);
  // A failing operation skips the closing check and its error propagates.
  EXPECT_THROW(validator.validate("missing", std::nullopt, [] { throw std::logic_error("op"); }), std::logic_error);
  // The path d now names the replacement, so the first id fails even around an empty operation and
  // the new one passes.
  const LocalNativeID other = fs.extended_api().get_file_info_from_path("d").native_id;
  EXPECT_THROW(validator.validate("d", id, [] {}), InvalidNativeID);
  EXPECT_NO_THROW(validator.validate("d", other, [] {}));
}

}  // namespace
}  // namespace quarn
