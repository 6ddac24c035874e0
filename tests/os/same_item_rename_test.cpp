/*
 * Checks when two paths count as one item and what a rename between two names of that item leaves
 * behind. Each test links or writes files in a temporary folder of its own, makes the call, then
 * compares the names left, the contents and, where it matters, the inode and link count. Refusals
 * are told apart by their error number.
 */
#include "os/same_item_rename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "os/file_status.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::names_in;
using test_support::os_error_number_raised;
using test_support::TempDir;

TEST(SameItemRename, WhatCountsAsTheSameItem) {
  TempDir dir;
  const auto file = dir.write("a.txt", "x");
  const auto other = dir.write("b.txt", "x");
  fs::create_hard_link(file, dir / "link.txt");
  // The target is relative to the link's own folder, so it leads to a.txt. A check that followed
  // links would find the same inode on both sides.
  fs::create_symlink("a.txt", dir / "symlink.txt");
  EXPECT_TRUE(is_same_item(file.string(), (dir / "link.txt").string()));
  EXPECT_TRUE(is_same_item(file.string(), file.string()));
  EXPECT_FALSE(is_same_item(file.string(), other.string()));
  EXPECT_FALSE(is_same_item(file.string(), (dir / "symlink.txt").string())) << "a link is an item of its own";
  EXPECT_FALSE(is_same_item(file.string(), (dir / "missing").string()));
  // Equal spelling is not enough: a path with nothing behind it is not the same item even as
  // itself.
  EXPECT_FALSE(is_same_item((dir / "missing").string(), (dir / "missing").string()));
}

TEST(SameItemRename, AMoveOntoAHardLinkLeavesOnlyTheDestinationName) {
  TempDir dir;
  const auto source = dir.write("a.txt", "one item");
  fs::create_directories(dir / "sub");
  fs::create_hard_link(source, dir / "b.txt");
  fs::create_hard_link(source, dir / "sub" / "c.txt");
  const auto inode = get_file_status(source.string()).inode;

  rename_same_item(source.string(), (dir / "b.txt").string());
  // A plain rename() between two hard links of one file succeeds and does nothing, which would
  // leave a.txt here.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.txt", "sub"}));
  rename_same_item((dir / "sub" / "c.txt").string(), (dir / "b.txt").string());
  EXPECT_TRUE(names_in(dir / "sub").empty());
  const auto status = get_file_status((dir / "b.txt").string());
  EXPECT_EQ(status.inode, inode);
  // Three names at the start, less the two moved away, leave one link.
  EXPECT_EQ(status.link_count, 1u);
  EXPECT_EQ(file_contents(dir / "b.txt"), "one item");
}

TEST(SameItemRename, TheSameEntryUnderAnotherSpellingOfItsPathStaysAsItIs) {
  TempDir dir;
  const auto file = dir.write("sub/a.txt", "x");
  fs::create_directory_symlink("sub", dir / "via-link");
  rename_same_item(file.string(), file.string());
  // Both paths lead to the one entry sub/a.txt. Dropping the source name, as for a hard link,
  // would lose the file.
  rename_same_item((dir / "via-link" / "a.txt").string(), file.string());
  rename_same_item(file.string(), (dir / "sub" / "." / "a.txt").string());
  EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(file_contents(file), "x");
}

TEST(SameItemRename, AnotherItemAtTheDestinationOrNoSourceIsRefusedAndNothingChanges) {
  TempDir dir;
  const auto source = dir.write("a.txt", "mine");
  const auto other = dir.write("b.txt", "the user's");
  EXPECT_EQ(os_error_number_raised([&] { rename_same_item(source.string(), other.string()); }), EEXIST);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"})) << "the source is put back";
  EXPECT_EQ(file_contents(source), "mine");
  EXPECT_EQ(file_contents(other), "the user's");
  // The destination exists here too, but the missing source decides the error.
  EXPECT_EQ(os_error_number_raised([&] { rename_same_item((dir / "gone").string(), other.string()); }), ENOENT);
}

}  // namespace
}  // namespace quarn::os
