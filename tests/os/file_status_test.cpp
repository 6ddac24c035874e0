/*
 * Tests the reading of file metadata by path and by descriptor. Links are described themselves and
 * never followed, so a dangling link is an ordinary result. A missing item is an empty result from
 * find_file_status but an OSError from get_file_status.
 */
#include "os/file_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using test_support::TempDir;

TEST(FileStatusTest, DescribesEachKindOfItemWithoutFollowingLinks) {
  TempDir dir;
  auto file = dir.write("file.txt", "12345");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(file, dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_hard_link(file, dir / "second-name");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    FileKind kind;
    bool special;
  };
  // Of these kinds only the FIFO counts as special. The dangling link would raise here if the
  // lookup followed links.
  for (const auto& c : {Case{"file.txt", FileKind::REGULAR, false}, Case{"folder", FileKind::DIRECTORY, false},
                        Case{"link", FileKind::SYMBOLIC_LINK, false}, Case{"dangling", FileKind::SYMBOLIC_LINK, false},
                        Case{"fifo", FileKind::FIFO, true}}) {
    SCOPED_TRACE(c.name);
    auto status = get_file_status((dir / c.name).string());
    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.is_special_file(), c.special);
  }

  auto file_status = get_file_status(file.string());
  auto link_status = get_file_status((dir / "link").string());
  EXPECT_EQ(file_status.size, 5u);
  EXPECT_EQ(file_status.link_count, 2u);  // file.txt and second-name
  // The symbolic link has an inode of its own, while the hard link below is a second name for the
  // same inode.
  EXPECT_NE(link_status.inode, file_status.inode);
  EXPECT_EQ(get_file_status((dir / "second-name").string()).inode, file_status.inode);
}

TEST(FileStatusTest, BirthTimeStaysThroughRenameChmodAndNewModificationTime) {
  TempDir dir;
  auto file = dir.write("a.txt", "x");
  auto before = get_file_status(file.string());
  // The birth time is optional because not every file system records one.
  if (!before.birth_time) GTEST_SKIP() << "this file system keeps no birth time";

  std::filesystem::rename(file, dir / "b.txt");
  ASSERT_EQ(::chmod((dir / "b.txt").c_str(), 0400), 0);
  // Five hours back makes the modification time differ for certain, however coarse the file
  // system's timestamps are.
  std::filesystem::last_write_time(dir / "b.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
  auto after = get_file_status((dir / "b.txt").string());

  EXPECT_EQ(after.inode, before.inode);
  ASSERT_TRUE(after.birth_time);
  EXPECT_EQ(*after.birth_time, *before.birth_time);
  EXPECT_NE(after.modification_time, before.modification_time);
  // Mode 0400 has no write bit, which is what makes the file read-only here.
  EXPECT_TRUE(after.is_read_only());
}

TEST(FileStatusTest, MissingItemsAndClosedDescriptors) {
  TempDir dir;
  auto file = dir.write("f", "");
  EXPECT_FALSE(find_file_status((dir / "missing").string()));
  // A path that goes through a regular file fails with ENOTDIR rather than ENOENT, and it too
  // counts as missing.
  EXPECT_FALSE(find_file_status((file / "below-a-file").string()));  // ENOTDIR
  try {
    get_file_status((dir / "missing").string());
    FAIL() << "expected OSError";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.filename(), (dir / "missing").string());
  }
  // Duplicating and closing gives a descriptor number that was valid a moment ago and is now
  // closed, without disturbing standard input.
  int fd = ::dup(0);
  ::close(fd);
  EXPECT_THROW(get_file_status(fd), OSError);
}

}  // namespace
}  // namespace quarn::os
