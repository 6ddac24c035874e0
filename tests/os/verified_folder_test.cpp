/*
 * Checks folder operations that work relative to an already opened folder, on real temporary
 * trees. A folder is opened from a root and a relative path, component by component, and later
 * operations take single entry names inside it. Refusals are compared by error number, and the
 * files on disk are read back to see where a write, move or swap really landed.
 */
#include "os/verified_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::os_error_number_raised;
using test_support::TempDir;

TEST(VerifiedFolderTest, EntryNamesMustBeOneNameOfAFolder) {
  for (const char* name : {"a", "a b", ".hidden", "...", "notes.tmp"}) EXPECT_TRUE(is_valid_entry_name(name)) << name;
  // The explicit length 3 keeps the zero byte inside the name; built from the literal alone, the
  // string would end at "a" and be valid.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_entry_name(name)) << name;
  }
}

TEST(VerifiedFolderTest, APathIsWalkedWithoutFollowingLinksOrLeavingTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "root/docs/deep");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  const std::string root = (dir / "root").string();
  EXPECT_EQ(VerifiedFolder::open(root, "docs/deep").sys_path(), root + "/docs/deep");
  // The link does lead to an existing folder, but opened without being followed it is not a
  // directory, hence ENOTDIR.
  EXPECT_EQ(os_error_number_raised([&] { VerifiedFolder::open(root, "link"); }), ENOTDIR);
  // This path would resolve to the existing "outside" folder, so EINVAL shows that the ".." itself
  // is rejected, not that the target is missing.
  EXPECT_EQ(os_error_number_raised([&] { VerifiedFolder::open(root, "docs/../../outside"); }), EINVAL);
  EXPECT_EQ(os_error_number_raised([&] { VerifiedFolder::open(root, "docs/./deep"); }), EINVAL);
  EXPECT_EQ(os_error_number_raised([&] { VerifiedFolder::open(root, "missing"); }), ENOENT);
  const VerifiedFolder docs = VerifiedFolder::open(root, "docs");
  EXPECT_EQ(os_error_number_raised([&] { docs.make_folder(".."); }), EINVAL);
  EXPECT_EQ(os_error_number_raised([&] { docs.create_file("a/b"); }), EINVAL);
}

TEST(VerifiedFolderTest, AnOpenFolderKeepsWritingWhereItWasWhenItsPathIsSwappedForALink) {
  TempDir dir;
  fs::create_directories(dir / "root/docs");
  fs::create_directories(dir / "outside");
  // Opened before the rename, so the object refers to the folder itself and not to its path.
  // Looking up root/docs again for the write would put new.txt into "outside".
  const VerifiedFolder docs = VerifiedFolder::open((dir / "root").string(), "docs");
  fs::rename(dir / "root/docs", dir / "root/docs-moved");
  fs::create_directory_symlink(dir / "outside", dir / "root/docs");
  docs.create_file("new.txt").write_all("x");
  EXPECT_TRUE(fs::exists(dir / "root/docs-moved/new.txt"));
  EXPECT_TRUE(test_support::names_in(dir / "outside").empty());
}

TEST(VerifiedFolderTest, AMoveNeverReplacesAndASwapExchangesBothEntries) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  dir.write("a/one", "1");
  dir.write("b/two", "2");
  const VerifiedFolder a = VerifiedFolder::open(dir.path().string(), "a");
  const VerifiedFolder b = VerifiedFolder::open(dir.path().string(), "b");
  EXPECT_EQ(os_error_number_raised([&] { b.move_here_no_replace(a, "one", "two"); }), EEXIST);
  EXPECT_EQ(file_contents(dir / "b/two"), "2");
  // After the swap b/two holds "1" and a/one holds "2". The move below then takes a/one to the
  // free name b/three, which leaves "two" and "three" in b and no "one" in a.
  ASSERT_TRUE(b.exchange_with(a, "one", "two"));
  EXPECT_EQ(file_contents(dir / "b/two"), "1");
  EXPECT_EQ(file_contents(dir / "a/one"), "2");
  b.move_here_no_replace(a, "one", "three");
  EXPECT_EQ(file_contents(dir / "b/three"), "2");
  EXPECT_FALSE(a.entry_status("one"));
  EXPECT_EQ(b.entry_names().size(), 2u);
}

}  // namespace
}  // namespace quarn::os
