/*
 * Tests the non-blocking way of opening a file for reading and the lock on a file's first byte.
 * Opening must refuse anything but a regular file without hanging, and leave a descriptor that
 * reads normally. The lock belongs to the open file, not to the process, so two opens in one
 * process compete.
 */
#include "os/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/os_error.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using test_support::os_error_number_raised;
using test_support::TempDir;

int error_of_opening(const std::filesystem::path& path) {
  return os_error_number_raised([&] { open_for_read_without_blocking(path.string()); });
}

TEST(OpenForReadWithoutBlockingTest, ReadsARegularFileWhileOthersRenameWriteAndDeleteIt) {
  TempDir dir;
  auto path = dir.write("doc.txt", "first");
  File file = open_for_read_without_blocking(path.string());
  EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0) << "reads must block normally once open";

  std::filesystem::rename(path, dir / "renamed.txt");
  {
    // Renaming, appending and deleting all act on the inode that the reader holds. It lives until
    // the last descriptor closes, so the reader still gets both parts.
    File writer = open_file((dir / "renamed.txt").string(), O_WRONLY | O_APPEND);
    writer.write_all(" second");
  }
  std::filesystem::remove(dir / "renamed.txt");

  EXPECT_EQ(file.read_all(), "first second");
}

TEST(OpenForReadWithoutBlockingTest, RefusesEverythingButARegularFileAtOnce) {
  TempDir dir;
  auto target = dir.write("target", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(target, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang

  EXPECT_EQ(error_of_opening(dir / "fifo"), EINVAL);
  // The link is refused although its target is a regular file.
  EXPECT_EQ(error_of_opening(dir / "link"), EINVAL);
  EXPECT_EQ(error_of_opening(dir / "folder"), EISDIR);
  EXPECT_EQ(error_of_opening(dir / "missing"), ENOENT);
}

TEST(LockFirstByteTest, HoldsAcrossOtherDescriptorsOfTheSameFileAndFailsOnClosedOnes) {
  TempDir dir;
  auto path = dir.write("lock", "");
  File holder = open_file(path.string(), O_RDWR);
  ASSERT_TRUE(lock_first_byte(holder.fd()));
  EXPECT_TRUE(lock_first_byte(holder.fd())) << "taking it again through the same open file is fine";

  {
    File other = open_file(path.string(), O_RDWR);
    EXPECT_FALSE(lock_first_byte(other.fd())) << "another open file conflicts, even in this process";
  }  // closing the other descriptor must not drop the lock, as a process-wide POSIX lock would
  File third = open_file(path.string(), O_RDWR);
  EXPECT_FALSE(lock_first_byte(third.fd()));

  // Closing the descriptor that took the lock frees it, so the third open file can now have it.
  holder.close();
  EXPECT_TRUE(lock_first_byte(third.fd()));

  // release() hands over the descriptor so that the File does not close the same number again.
  // Locking a closed descriptor throws; false is kept for a lock held elsewhere.
  int closed = third.release();
  ::close(closed);
  EXPECT_THROW(lock_first_byte(closed), OSError);
}

}  // namespace
}  // namespace quarn::os
