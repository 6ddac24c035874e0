/*
 * Exercises NativeFSAPI on real temporary files: creating, moving, copying, measuring and
 * deleting. Full disks are simulated by handing the API a write function that fails after a set
 * number of bytes, so the cleanup after a half-finished copy can be checked on any machine. Most
 * tests look at both sides afterwards, because a failed operation must leave the source and any
 * earlier destination intact. Moves between volumes need a second volume and are skipped without
 * one.
 */
#include "platform/local_os_fs/native_fs_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::fs_error_kind_raised;
using test_support::names_in;
using test_support::TempDir;

// A write function that behaves like a disk that is full after `capacity` bytes.
os::WriteFunction disk_full_after(std::size_t capacity) {
  // The count is shared, so copies of the returned function draw on the same capacity.
  auto used = std::make_shared<std::size_t>(0);
  return [used, capacity](int fd, const void* data, std::size_t size) -> ssize_t {
    // Clamping before the subtraction keeps the unsigned result from wrapping round below zero.
    std::size_t room = capacity - std::min(capacity, *used);
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    // The last write that still fits is cut short, as on a real disk. With a capacity of 100000
    // and writes of 65536 bytes, the first passes whole, the second writes 34464 and the third
    // fails with ENOSPC.
    ssize_t written = os::system_write(fd, data, std::min(size, room));
    if (written > 0) *used += static_cast<std::size_t>(written);
    return written;
  };
}

TEST(NativeFSAPITest, TemporaryFoldersAndFilesAreNewPrivateAndGoneWhenAsked) {
  TempDir dir;
  NativeFSAPI api;
  auto folder = api.create_temp_folder(dir.path().string());
  EXPECT_EQ(fs::path(folder).parent_path(), dir.path());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(api.create_temp_folder(dir.path().string()), folder);

  std::string kept_name;
  {
    // The inner scope destroys the object before the file is read, so this shows that the file
    // outlives it when delete_on_close is false.
    auto kept = api.create_temp_file(folder, /*delete_on_close=*/false);
    kept.file().write_all("kept");
    kept_name = kept.name();
  }
  EXPECT_EQ(file_contents(kept_name), "kept");

  auto temp = api.create_temp_file(folder);
  EXPECT_EQ(fs::status(temp.name()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  temp.file().write_all("scratch");
  // After the write the position is at the end, so reading without this seek would give nothing.
  temp.file().seek(0);
  EXPECT_EQ(temp.file().read_all(), "scratch");
  std::string name = temp.name();
  temp.close();
  EXPECT_FALSE(fs::exists(name));
  // A second close must be harmless, although the file is already gone.
  temp.close();

  EXPECT_EQ(fs_error_kind_raised([&] { api.create_temp_file(dir.path().string() + "/missing"); }),
            FSErrorKind::FSResourceNotFoundError);
  auto in_system_temp = api.create_temp_file();
  EXPECT_TRUE(fs::exists(in_system_temp.name()));
}

TEST(NativeFSAPITest, MoveFolderNeverReplacesUnlessToldTo) {
  TempDir dir;
  NativeFSAPI api;
  dir.write("src/file", "new");
  dir.write("taken/user-file", "user's");
  // POSIX rename silently replaces an empty folder, so this case would slip through if the refusal
  // were left to a plain rename.
  fs::create_directory(dir / "empty");

  EXPECT_EQ(fs_error_kind_raised([&] { api.move_folder((dir / "src").string(), (dir / "taken").string(), false); }),
            FSErrorKind::FSDestinationExistsError);
  EXPECT_EQ(fs_error_kind_raised([&] { api.move_folder((dir / "src").string(), (dir / "empty").string(), false); }),
            FSErrorKind::FSDestinationExistsError)
      << "not even an empty folder is replaced";
  EXPECT_EQ(file_contents(dir / "taken/user-file"), "user's");

  api.move_folder((dir / "src").string(), (dir / "moved").string(), true);  // nothing there: fine
  EXPECT_EQ(file_contents(dir / "moved/file"), "new");
  api.move_folder((dir / "moved").string(), (dir / "taken").string(), true);
  // The old folder is replaced, not merged: user-file must be gone.
  EXPECT_EQ(names_in(dir / "taken"), std::vector<std::string>{"file"});
  EXPECT_EQ(fs_error_kind_raised([&] { api.move_folder((dir / "missing").string(), (dir / "x").string(), false); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST(NativeFSAPITest, MoveFileReplacesTheDestinationFile) {
  TempDir dir;
  NativeFSAPI api;
  auto source = dir.write("download.tmp", "new content");
  auto destination = dir.write("doc.txt", "old content");
  api.move_file(source.string(), destination.string());
  EXPECT_EQ(file_contents(destination), "new content");
  EXPECT_FALSE(fs::exists(source));
  // The first move took the source away, so repeating it finds nothing to move.
  EXPECT_EQ(fs_error_kind_raised([&] { api.move_file(source.string(), destination.string()); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST(NativeFSAPITest, MoveFileOntoAHardLinkOfItselfRemovesTheSourceName) {
  TempDir dir;
  NativeFSAPI api;
  auto source = dir.write("download.tmp", "one item");
  // When both names belong to the same file, POSIX rename succeeds and does nothing. The source
  // name would then stay, so this case needs handling of its own.
  fs::create_hard_link(source, dir / "doc.txt");
  api.move_file(source.string(), (dir / "doc.txt").string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(file_contents(dir / "doc.txt"), "one item");
  // A count of 1 proves that the second name was removed and that doc.txt is not a fresh copy
  // beside a surviving link.
  EXPECT_EQ(fs::hard_link_count(dir / "doc.txt"), 1u);
}

TEST(NativeFSAPITest, MoveFileToAnotherVolumeCopiesAndRemovesTheSource) {
  TempDir dir;
  // A rename cannot cross volumes, so this forces the move to copy the content and then delete the
  // source.
  auto volume = test_support::other_volume_than(dir.path());
  if (!volume) GTEST_SKIP() << "no second volume";
  NativeFSAPI api;
  auto other = api.create_temp_folder(*volume);
  auto source = dir.write("file.bin", std::string(300000, 'q'));
  auto destination = other + "/file.bin";

  api.move_file(source.string(), destination);

  EXPECT_EQ(file_contents(destination), std::string(300000, 'q'));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(names_in(other), std::vector<std::string>{"file.bin"}) << "no temporary copy is left behind";
  // This folder lies outside dir, so it has to be removed explicitly.
  api.clean_up_dir_at_path(other);
}

TEST(NativeFSAPITest, AMoveToAnotherVolumeThatRunsOutOfSpaceLeavesEverythingAsItWas) {
  TempDir dir;
  auto volume = test_support::other_volume_than(dir.path());
  if (!volume) GTEST_SKIP() << "no second volume";
  // Room for 100000 of the 300000 bytes makes the copy fail after part of it has been written.
  NativeFSAPI api(disk_full_after(100000));
  // A separate instance with the ordinary write function prepares the folder, apart from the
  // simulated limit.
  auto other = NativeFSAPI().create_temp_folder(*volume);
  auto source = dir.write("file.bin", std::string(300000, 'q'));
  // The unnamed stream is destroyed at the end of the statement, which flushes the text before the
  // move starts.
  std::ofstream(other + "/file.bin") << "previous version";

  EXPECT_EQ(fs_error_kind_raised([&] { api.move_file(source.string(), other + "/file.bin"); }),
            FSErrorKind::FSStorageSpaceError);

  // The old content can survive only if the new bytes do not go straight into the destination
  // file.
  EXPECT_EQ(file_contents(other + "/file.bin"), "previous version");
  EXPECT_EQ(names_in(other), std::vector<std::string>{"file.bin"});
  EXPECT_TRUE(fs::exists(source));
  api.clean_up_dir_at_path(other);
}

TEST(NativeFSAPITest, CopyFileOnAFullDiskLeavesNoDestination) {
  TempDir dir;
  auto source = dir.write("big.bin", std::string(1 << 20, 'z'));
  // 200000 bytes fit out of 1048576, so a destination has been partly written when the error
  // comes.
  NativeFSAPI api(disk_full_after(200000));
  try {
    api.copy_file(source.string(), (dir / "copy.bin").string());
    FAIL() << "expected FSStorageSpaceError";
  } catch (const FSStorageSpaceError& error) {
    EXPECT_EQ(error.kind(), FSErrorKind::FSStorageSpaceError);
    EXPECT_EQ(error.error_number(), ENOSPC);
    EXPECT_EQ(error.opname(), "copy_file");
  }
  EXPECT_FALSE(fs::exists(dir / "copy.bin"));
  EXPECT_EQ(fs::file_size(source), 1u << 20);
}

TEST(NativeFSAPITest, CopyFileCopiesContentAndNeverTruncatesItsOwnSource) {
  TempDir dir;
  NativeFSAPI api;
  auto source = dir.write("a.txt", "content");
  // The old text has 20 characters and the new one 7, so a copy that failed to shorten the file
  // would leave a visible tail.
  auto destination = dir.write("b.txt", "a longer old content");
  api.copy_file(source.string(), destination.string());
  EXPECT_EQ(file_contents(destination), "content");

  // A second name for the same file cannot be recognised by comparing paths. Opening it for
  // truncation would empty the source before it is read.
  fs::create_hard_link(source, dir / "same-file.txt");
  EXPECT_EQ(fs_error_kind_raised([&] { api.copy_file(source.string(), source.string()); }),
            FSErrorKind::FSOperationFailedError);
  EXPECT_EQ(fs_error_kind_raised([&] { api.copy_file(source.string(), (dir / "same-file.txt").string()); }),
            FSErrorKind::FSOperationFailedError);
  EXPECT_EQ(file_contents(source), "content");
  EXPECT_EQ(fs_error_kind_raised([&] { api.copy_file((dir / "missing").string(), destination.string()); }),
            FSErrorKind::FSResourceNotFoundError);
  EXPECT_EQ(file_contents(destination), "content") << "a missing source leaves the destination alone";
}

TEST(NativeFSAPITest, SizesAndCleanUp) {
  TempDir dir;
  NativeFSAPI api;
  auto file = dir.write("tree/sized", std::string(1234, 'a'));
  dir.write("tree/sub/deep/file", "x");
  fs::create_symlink(file, dir / "tree/link");
  EXPECT_EQ(api.get_file_size(file.string()), 1234u);
  // The size is that of the link's target, not the length of the path stored in the link.
  EXPECT_EQ(api.get_file_size((dir / "tree/link").string()), 1234u);
  EXPECT_EQ(fs_error_kind_raised([&] { api.get_file_size((dir / "missing").string()); }),
            FSErrorKind::FSResourceNotFoundError);

  // The tree holds nested folders and a link, so the removal has to go below the first level.
  EXPECT_TRUE(api.clean_up_dir_at_path((dir / "tree").string()));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(api.clean_up_dir_at_path((dir / "tree").string())) << "nothing to clean is fine";
}

}  // namespace
}  // namespace quarn
