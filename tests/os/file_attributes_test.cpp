/*
 * Checks Windows-style file attributes on Linux, where some are derived from the file system and
 * others are stored as extended attributes. Reading combines both sources, and writing stores only
 * what Linux cannot say itself. Where extended attributes are not supported, the tests skip the
 * rest.
 */
#include "os/file_attributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using quarn::test_support::TempDir;

TEST(FileAttributes, StoredMarksAndWhatLinuxSays) {
  TempDir dir;
  auto file = dir.write("desktop.ini", "x");
  auto folder = dir / "folder";
  std::filesystem::create_directory(folder);

  EXPECT_EQ(get_file_attributes(file.string()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(get_file_attributes(folder.string()), FILE_ATTRIBUTE_DIRECTORY);
  // Hidden follows from the leading dot, with nothing stored.
  EXPECT_EQ(get_file_attributes(dir.write(".hidden", "").string()), FILE_ATTRIBUTE_HIDDEN);

  if (!set_file_attributes(file.string(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
    GTEST_SKIP() << "no extended attributes on " << dir.path();
  }
  // NORMAL means that no other attribute is set, so it disappears once there is a mark.
  EXPECT_EQ(get_file_attributes(file.string()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

  // A read-only folder is a mark only: the folder stays writable.
  ASSERT_TRUE(set_file_attributes(folder.string(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(get_file_attributes(folder.string()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  // Writing NORMAL clears the stored marks; DIRECTORY remains because it comes from the file
  // system.
  ASSERT_TRUE(set_file_attributes(folder.string(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(get_file_attributes(folder.string()), FILE_ATTRIBUTE_DIRECTORY);

  // A read-only file loses its write permissions, and gets the owner's back.
  ASSERT_TRUE(set_file_attributes(file.string(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0222 covers the write bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(get_file_attributes(file.string()), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(set_file_attributes(file.string(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);

  EXPECT_THROW(get_file_attributes((dir / "missing").string()), OSError);
}

// What a write reports: stored, or not stored and why (a link carries no attributes of its own).
TEST(FileAttributes, AWriteSaysWhatItStored) {
  TempDir dir;
  auto file = dir.write("file.txt", "x");
  // The target is relative and is resolved from the link's own folder.
  std::filesystem::create_symlink("file.txt", dir / "link");

  const FileAttributesWrite to_link = write_file_attributes((dir / "link").string(), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(to_link.stored);
  // Tells this refusal apart from a file system without extended attributes, which the second flag
  // would report.
  EXPECT_FALSE(to_link.no_extended_attributes);
  EXPECT_EQ(get_file_attributes(file.string()), FILE_ATTRIBUTE_NORMAL) << "the link's target is left alone";

  const FileAttributesWrite to_file =
      write_file_attributes(file.string(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
  if (to_file.no_extended_attributes) {
    EXPECT_FALSE(to_file.stored);
    // Of the three attributes passed, only ARCHIVE needs storing, so it alone is listed as not
    // stored.
    EXPECT_EQ(to_file.not_stored, FILE_ATTRIBUTE_ARCHIVE) << "the attributes Linux says itself are never stored";
    GTEST_SKIP() << "no extended attributes on " << dir.path();
  }
  EXPECT_TRUE(to_file.stored);
  EXPECT_EQ(to_file.not_stored, 0u);
  EXPECT_EQ(get_file_attributes(file.string()), FILE_ATTRIBUTE_ARCHIVE);
}

}  // namespace
}  // namespace quarn::os
