/*
 * Tests listing, removing, copying and renaming in folder trees on a real temporary file system.
 * Failures are checked by the error number raised, since callers need to tell a missing item from
 * a wrong kind or an occupied name. Removal and copying can also go on past single items: one
 * reports them to a handler, the other returns the paths it left out.
 */
#include "os/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "os/os_error.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::os_error_number_raised;
using test_support::TempDir;

// Makes a file impossible to delete for the life of the object: a folder without write permission
// for an ordinary user; the immutable flag for root, whom permissions do not stop.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    // Deleting a file needs write permission on its folder, not on the file itself, so the
    // parent's mode is what changes.
    if (::geteuid() != 0) {
      works_ = ::chmod(file.parent_path().c_str(), 0500) == 0;
      return;
    }
    File f = open_file(file.string(), O_RDONLY);
    int flags = 0;
    // The comma expression sets the bit and yields true, so the chain goes on to write the flags
    // back. Where the file system does not support these flags a call fails, and works() tells the
    // test to skip.
    works_ = ::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, true) &&
             ::ioctl(f.fd(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Undeletable() {
    if (!works_ || ::geteuid() != 0) return;
    // An immutable file cannot be opened for writing even by root, so it is opened read-only; the
    // ioctl needs no more than that.
    File f = open_file(file_.string(), O_RDONLY);
    int flags = 0;
    // The flags are read again so that just the immutable bit is cleared and the others keep their
    // values.
    if (::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(f.fd(), FS_IOC_SETFLAGS, &flags);
    }
  }
  bool works() const { return works_; }

 private:
  fs::path file_;
  bool works_ = false;
};

// The (name, is_folder) pairs of a listing, sorted by name.
std::vector<std::pair<std::string, bool>> sorted(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, bool>> pairs;
  for (const auto& entry : entries) pairs.emplace_back(entry.name, entry.is_folder);
  // A listing comes in no fixed order, so both sides are sorted before they are compared.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(ListFolderTest, ListsEveryEntryOfLargeAndSmallFoldersIntoAReusedList) {
  TempDir dir;
  // Long names, so that the large folder takes several reads of the listing buffer.
  std::vector<std::pair<std::string, bool>> large;
  for (int i = 0; i < 3000; ++i) {
    // Each name has 51 characters, so 3000 of them make 153,000 bytes of names alone.
    const std::string name = fmt::format("a-rather-long-file-name-to-fill-the-buffer-{:04}.txt", i);
    dir.write("large/" + name, "x");
    large.emplace_back(name, false);
  }
  fs::create_directory(dir / "large/sub");
  fs::create_symlink(dir / "large/sub", dir / "large/link-to-sub");
  large.emplace_back("link-to-sub", false);  // a link to a folder is no folder
  large.emplace_back("sub", true);
  std::sort(large.begin(), large.end());
  dir.write("small/one", "1");
  fs::create_directory(dir / "small/two");

  std::vector<FolderEntry> entries;
  list_folder((dir / "large").string(), entries);
  EXPECT_EQ(sorted(entries), large);
  // The overload that returns a new list must agree with the one that fills the caller's.
  EXPECT_EQ(sorted(list_folder((dir / "large").string())), large);

  // The list held 3002 entries: it now holds the small folder's two, and nothing else.
  list_folder((dir / "small").string(), entries);
  EXPECT_EQ(sorted(entries), (std::vector<std::pair<std::string, bool>>{{"one", false}, {"two", true}}));

  fs::create_directory(dir / "empty");
  list_folder((dir / "empty").string(), entries);
  EXPECT_TRUE(entries.empty());

  // Linux refuses a link opened as a folder without following it with ENOTDIR.
  EXPECT_EQ(os_error_number_raised([&] { list_folder((dir / "large/link-to-sub").string(), entries, false); }),
            ENOTDIR);
  EXPECT_EQ(os_error_number_raised([&] { list_folder((dir / "missing").string(), entries); }), ENOENT);
  // A regular file gives ENOTDIR, so callers can tell it from a path that does not exist.
  EXPECT_EQ(os_error_number_raised([&] { list_folder((dir / "small/one").string(), entries); }), ENOTDIR);
}

TEST(RemoveTreeTest, WithAHandlerGoesOnPastWhatItCannotRemove) {
  TempDir dir;
  dir.write("tree/locked/inside", "x");
  dir.write("tree/free/inside", "y");
  // Declared after dir and so destroyed first: root's immutable flag is gone before the temporary
  // folder is cleaned up.
  Undeletable undeletable(dir / "tree/locked/inside");
  if (!undeletable.works()) GTEST_SKIP() << "no way to make a file undeletable here";

  std::vector<std::string> failed;
  // With a handler the failure on the locked file is passed on and the sibling folder is still
  // removed. Without one, as in the last check, the error is raised.
  remove_tree((dir / "tree").string(), [&](const std::string& path, int) { failed.push_back(path); });

  EXPECT_FALSE(fs::exists(dir / "tree/free"));
  EXPECT_TRUE(fs::exists(dir / "tree/locked/inside"));
  EXPECT_FALSE(failed.empty());
  EXPECT_EQ(os_error_number_raised([&] { remove_tree((dir / "missing").string()); }), ENOENT);
}

TEST(CopyTreeTest, CopiesFilesFoldersAndLinksAndLeavesSpecialFilesOut) {
  TempDir dir;
  dir.write("src/a.txt", "A");
  dir.write("src/sub/b.txt", "B");
  fs::create_directory(dir / "src/empty");
  fs::create_symlink("a.txt", dir / "src/relative-link");
  ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "src/sub/deeper-fifo").c_str(), 0600), 0);

  // FIFOs are not copied; their source paths come back, from nested folders as well. The order is
  // not relied on, hence the sort.
  std::vector<std::string> left_out = copy_tree((dir / "src").string(), (dir / "dst").string());

  std::sort(left_out.begin(), left_out.end());
  EXPECT_EQ(left_out, (std::vector<std::string>{(dir / "src/fifo").string(), (dir / "src/sub/deeper-fifo").string()}));
  EXPECT_EQ(file_contents(dir / "dst/a.txt"), "A");
  EXPECT_EQ(file_contents(dir / "dst/sub/b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(dir / "dst/empty"));
  // The link's text is copied as it stands, so the relative link now points to the a.txt of the
  // copy.
  EXPECT_EQ(fs::read_symlink(dir / "dst/relative-link"), "a.txt");
  // symlink_status looks at the name itself; a plain exists() would also be false for a dangling
  // link left there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/fifo")));
  // The destination exists from the first copy, and copying into it is refused rather than merged.
  EXPECT_EQ(os_error_number_raised([&] { copy_tree((dir / "src").string(), (dir / "dst").string()); }), EEXIST);
}

TEST(RenameNoReplaceTest, NeverReplacesWhatIsAtTheDestination) {
  TempDir dir;
  auto source = dir.write("source", "new");
  auto destination = dir.write("destination", "user's own");
  fs::create_directory(dir / "empty-folder");
  fs::create_directory(dir / "folder");

  EXPECT_EQ(os_error_number_raised([&] { rename_no_replace(source.string(), destination.string()); }), EEXIST);
  // A plain rename would silently replace an empty folder with a folder.
  EXPECT_EQ(
      os_error_number_raised([&] { rename_no_replace((dir / "folder").string(), (dir / "empty-folder").string()); }),
      EEXIST);
  // After both refusals the source and the destination must still have their own contents.
  EXPECT_EQ(file_contents(source), "new");
  EXPECT_EQ(file_contents(destination), "user's own");

  rename_no_replace(source.string(), (dir / "free-name").string());
  EXPECT_EQ(file_contents(dir / "free-name"), "new");
  EXPECT_FALSE(fs::exists(source));
}

TEST(CopyFileContentsTest, AFailingWriteIsReportedWithItsErrorNumber) {
  TempDir dir;
  auto source = dir.write("big", std::string(1 << 20, 'x'));
  File in = open_file(source.string(), O_RDONLY);
  File out = open_file((dir / "copy").string(), O_WRONLY | O_CREAT, 0600);
  std::size_t written = 0;
  // Stands in for a disk that fills up. The total is checked before each write, so the write that
  // crosses 102,400 bytes still succeeds and the next one fails. With pieces of 65,536 bytes, two
  // pass (131,072) and the third gives ENOSPC. The copy must therefore write the 1,048,576-byte
  // source in several pieces.
  auto full_after_100k = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    if (written >= 100 * 1024) {
      errno = ENOSPC;
      return -1;
    }
    written += size;
    return system_write(fd, data, size);
  };
  EXPECT_EQ(os_error_number_raised([&] { copy_file_contents(in, out, full_after_100k); }), ENOSPC);
}

}  // namespace
}  // namespace quarn::os
