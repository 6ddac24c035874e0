/*
 * Runs LocalOSFS against real items in a temporary folder, so the results are read back from the
 * disk and not only from the object under test. The first test ties the API objects it hands out
 * to one root. The others change something through it or its static methods, then look at the mode
 * bits or file attributes that result. Item paths given to set_item_mutability are relative to the
 * root, while the folder and attribute calls take full system paths.
 */
#include "platform/local_os_fs/local_os_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "os/file_attributes.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::fs_error_kind_raised;
using test_support::TempDir;

// Uses lstat, so a link would give its own mode and not its target's. The mask drops the file type
// bits: 0100664 becomes 0664.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LocalOSFSTest, BundlesTheThreeInterfacesOnOneRoot) {
  TempDir dir;
  dir.write("sub/file.txt", "x");
  LocalOSFS local_os_fs(dir.path().string());
  EXPECT_EQ(local_os_fs.root_sys_path(), dir.path().string());
  EXPECT_EQ(local_os_fs.path_to_sys_path("sub/file.txt"), (dir.path() / "sub/file.txt").string());
  EXPECT_TRUE(local_os_fs.api().exists("sub/file.txt"));
  // Addresses are compared because both ways must lead to the same object, not to an equal one.
  EXPECT_EQ(&local_os_fs.extended_api().osfs(), &local_os_fs.api());
  EXPECT_EQ(local_os_fs.native_api().get_file_size((dir.path() / "sub/file.txt").string()), 1u);
  EXPECT_FALSE(LocalOSFS::is_sibling_folder_supported());
  EXPECT_FALSE(local_os_fs.ensure_package("sub"));
  EXPECT_TRUE(LocalOSFS::does_real_path_support_watching(dir.path().string()));
  EXPECT_EQ(LocalOSFS::get_safe_sys_path_for_dumb_applications("/a/b c/d.pem"), "/a/b c/d.pem");
}

TEST(LocalOSFSTest, ItemMutabilityTakesAndGivesBackWritePermission) {
  TempDir dir;
  // The chmod below makes the start mode independent of the umask. With 0664, taking away all
  // three write bits gives exactly 0444.
  auto file = dir.write("locked.docx", "x");
  ::chmod(file.c_str(), 0664);
  LocalOSFS local_os_fs(dir.path().string());

  local_os_fs.set_item_mutability("locked.docx", false);
  EXPECT_EQ(mode_of(file), 0444);
  local_os_fs.set_item_mutability("locked.docx", false);  // already so: nothing changes
  EXPECT_EQ(mode_of(file), 0444);
  local_os_fs.set_item_mutability("locked.docx", true);
  // Just the owner's write bit is required back; the test leaves open whether group and others
  // regain theirs.
  EXPECT_EQ(mode_of(file) & 0200, 0200);

  fs::create_directory(dir.path() / "folder");
  // A new folder's mode depends on the umask, so it is recorded here instead of being written as a
  // constant.
  auto folder_mode = mode_of(dir.path() / "folder");
  local_os_fs.set_item_mutability("folder", false);
  EXPECT_EQ(mode_of(dir.path() / "folder"), folder_mode) << "a folder's read-only mark does not stop writes";
  EXPECT_EQ(fs_error_kind_raised([&] { local_os_fs.set_item_mutability("missing", false); }),
            FSErrorKind::FSResourceNotFoundError);
}

TEST(LocalOSFSTest, OwnerOnlyFoldersWithTheirParents) {
  TempDir dir;
  auto path = (dir.path() / "a/b/c").string();
  EXPECT_EQ(LocalOSFS::mkdir_with_normalized_sys_path(path), path);
  // The parents made on the way must be as private as the last folder, hence a check per level.
  for (auto folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir.path() / folder), 0700u) << folder;
  EXPECT_EQ(fs_error_kind_raised([&] { LocalOSFS::mkdir_with_normalized_sys_path(path); }),
            FSErrorKind::FSDestinationExistsError);
  auto file = dir.write("file", "");
  EXPECT_EQ(fs_error_kind_raised([&] { LocalOSFS::mkdir_with_normalized_sys_path(file.string() + "/below"); }),
            FSErrorKind::FSResourceInvalidError);
}

TEST(LocalOSFSTest, HiddenFoldersAndContentSearchOnlyLogTheirFailures) {
  TempDir dir;
  fs::create_directory(dir.path() / ".quarnsync");
  auto file = dir.write("downloaded.pdf", "x");
  LocalOSFS local_os_fs(dir.path().string());

  EXPECT_NO_THROW(local_os_fs.set_folder_hidden((dir.path() / "missing").string()));
  EXPECT_NO_THROW(local_os_fs.enable_file_content_search((dir.path() / "missing").string()));

  local_os_fs.set_folder_hidden((dir.path() / ".quarnsync").string());
  // This stands before the skip below, so it has to hold even where the attributes cannot be
  // stored.
  EXPECT_TRUE(os::get_file_attributes((dir.path() / ".quarnsync").string()) & os::FILE_ATTRIBUTE_HIDDEN);

  // Two attributes are set so that clearing one can be told apart from wiping them all. The call's
  // result also shows whether this file system can store them.
  if (!os::set_file_attributes(file.string(), os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | os::FILE_ATTRIBUTE_ARCHIVE)) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
  local_os_fs.enable_file_content_search(file.string());
  auto attributes = os::get_file_attributes(file.string());
  EXPECT_FALSE(attributes & os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  EXPECT_TRUE(attributes & os::FILE_ATTRIBUTE_ARCHIVE) << "the other attributes stay";
}

}  // namespace
}  // namespace quarn
