/*
 * Tests OSFS, which does file operations below one root folder using paths relative to that root.
 * The fixture gives each test a fresh temporary root, and results are checked through
 * std::filesystem or plain reads as well as through OSFS. Covered are the translation of paths in
 * both directions, the error kind for each refused operation, and walking and copying trees. Links
 * count as items of their own throughout, and special files are left out of tree copies.
 */
#include "platform/os_fs/os_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "desktop_utils/errors.h"
#include "desktop_utils/log/logger.h"
#include "support/log_capture.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::fs_error_kind_raised;
using test_support::TempDir;

// Folder listings come in no fixed order, so names are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class OSFSTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two below are initialised from its path, in order of
  // declaration.
  TempDir dir_;
  // The added "/./" makes the root untidy on purpose, so that root_path() has to give it back
  // normalised.
  OSFS osfs_{(dir_.path() / "./").string()};
  std::string root_ = dir_.path().string();
};

TEST_F(OSFSTest, TranslatesPathsAndNeverLeavesTheRoot) {
  EXPECT_EQ(osfs_.root_path(), root_);
  struct Case {
    std::string path;
    std::string sys_path;
  };
  // Empty and "/" both mean the root. "a/../b" goes up but never above the root, so it is allowed
  // and becomes "b".
  for (const auto& c : {Case{"", root_}, Case{"/", root_}, Case{"a/b", root_ + "/a/b"}, Case{"/a/./b/", root_ + "/a/b"},
                        Case{"a/../b", root_ + "/b"}, Case{"a//b", root_ + "/a/b"}}) {
    EXPECT_EQ(osfs_.get_sys_path(c.path), c.sys_path) << c.path;
  }
  // "a/../.." is refused because it ends one level above the root. The explicit length 3 keeps the
  // zero byte in the last string, which would otherwise end at "a".
  for (const std::string& bad : std::vector<std::string>{"..", "a/../..", "/../etc/passwd", std::string("a\0b", 3)}) {
    EXPECT_EQ(fs_error_kind_raised([&] { osfs_.get_sys_path(bad); }), FSErrorKind::FSPathError) << bad;
  }

  EXPECT_EQ(osfs_.get_path_from_sys_path(root_), "/");
  EXPECT_EQ(osfs_.get_path_from_sys_path(root_ + "/a/b/"), "/a/b");
  EXPECT_EQ(osfs_.get_path_from_sys_path(root_ + "/a/../c"), "/c");
  // The sibling's path starts with the same text as the root without being below it, so a bare
  // prefix comparison would accept it.
  for (const std::string& outside :
       std::vector<std::string>{root_ + "-sibling/x", fs::path(root_).parent_path().string(), "relative/path"}) {
    EXPECT_EQ(fs_error_kind_raised([&] { osfs_.get_path_from_sys_path(outside); }), FSErrorKind::FSPathError)
        << outside;
  }
}

TEST_F(OSFSTest, ARootThatIsNoFolderIsRefused) {
  dir_.write("file", "");
  EXPECT_EQ(fs_error_kind_raised([&] { OSFS(root_ + "/missing"); }), FSErrorKind::FSResourceNotFoundError);
  EXPECT_EQ(fs_error_kind_raised([&] { OSFS(root_ + "/file"); }), FSErrorKind::FSResourceInvalidError);
}

TEST_F(OSFSTest, FolderAndFileOperationsReportTheFamilyKinds) {
  dir_.write("file.txt", "x");
  dir_.write("full/child", "y");
  // The target never exists, so any check that follows the link would report the item as missing.
  fs::create_symlink(root_ + "/gone", root_ + "/dangling");

  EXPECT_TRUE(osfs_.exists("file.txt"));
  EXPECT_TRUE(osfs_.exists("dangling")) << "a link is an item of its own";
  EXPECT_FALSE(osfs_.exists("missing"));

  // Must run before the table below, whose first and last cases need "new" to exist.
  osfs_.make_folder("new");
  EXPECT_TRUE(fs::is_directory(root_ + "/new"));

  struct Case {
    std::string what;
    std::function<void()> operation;
    FSErrorKind kind;
  };
  // Each operation must fail without changing anything, as the cases share one folder and the
  // checks after the loop depend on it. Passing true to remove_folder lifts the emptiness rule,
  // but still does not let it take a file or the root.
  std::vector<Case> cases{
      {"make an existing folder", [&] { osfs_.make_folder("new"); }, FSErrorKind::FSDestinationExistsError},
      {"make a folder below a missing one", [&] { osfs_.make_folder("missing/new"); },
       FSErrorKind::FSResourceNotFoundError},
      {"remove a folder as a file", [&] { osfs_.remove("full"); }, FSErrorKind::FSResourceInvalidError},
      {"remove a missing file", [&] { osfs_.remove("missing"); }, FSErrorKind::FSResourceNotFoundError},
      {"remove a full folder", [&] { osfs_.remove_folder("full"); }, FSErrorKind::FSDirectoryNotEmptyError},
      {"remove a file as a folder", [&] { osfs_.remove_folder("file.txt", true); },
       FSErrorKind::FSResourceInvalidError},
      {"remove the root", [&] { osfs_.remove_folder("", true); }, FSErrorKind::FSResourceInvalidError},
      {"list a file", [&] { osfs_.list_folder("file.txt"); }, FSErrorKind::FSResourceInvalidError},
      {"open a folder", [&] { osfs_.open("full"); }, FSErrorKind::FSResourceInvalidError},
      {"open a missing file", [&] { osfs_.open("missing"); }, FSErrorKind::FSResourceNotFoundError},
      {"copy onto an existing file", [&] { osfs_.copy("file.txt", "full/child"); },
       FSErrorKind::FSDestinationExistsError},
      {"copy a folder as a file", [&] { osfs_.copy("full", "copy"); }, FSErrorKind::FSResourceInvalidError},
      {"copy a tree onto an existing folder", [&] { osfs_.copy_tree("full", "new"); },
       FSErrorKind::FSDestinationExistsError},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_error_kind_raised(c.operation), c.kind) << c.what;

  EXPECT_TRUE(fs::exists(root_)) << "the root survives an attempt to remove it";
  EXPECT_EQ(file_contents(root_ + "/full/child"), "y") << "a refused copy leaves the destination alone";
  // Removes the link itself, which works although its target is missing.
  osfs_.remove("dangling");
  // An empty folder goes without the flag, while the full one below needs it.
  osfs_.remove_folder("new");
  osfs_.remove_folder("full", true);
  // That nothing else is left also shows that the refused folder copy made no "copy".
  EXPECT_EQ(sorted(osfs_.list_folder("")), std::vector<std::string>{"file.txt"});
  // A bad mode string is a caller's mistake and raises ValueError, not one of the file system
  // kinds.
  EXPECT_THROW(osfs_.open("file.txt", "rw+q"), ValueError);
}

TEST_F(OSFSTest, WalksListsOpensAndCopies) {
  dir_.write("a/one.txt", "1");
  dir_.write("a/b/two.txt", "22");
  dir_.write("top.txt", "top");
  fs::create_symlink(root_ + "/a", root_ + "/link-to-a");

  auto steps = osfs_.walk();
  // The three steps are the root, "/a" and "/a/b". Following link-to-a would add more.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].path, "/");
  EXPECT_EQ(sorted(steps[0].folders), std::vector<std::string>{"a"});
  EXPECT_EQ(sorted(steps[0].files), (std::vector<std::string>{"link-to-a", "top.txt"})) << "links are not followed";
  // A parent comes before its subfolders, so the steps can be checked by index.
  EXPECT_EQ(steps[1].path, "/a");
  EXPECT_EQ(steps[2].path, "/a/b");
  EXPECT_EQ(steps[2].files, std::vector<std::string>{"two.txt"});

  EXPECT_EQ(osfs_.open("a/b/two.txt").read_all(), "22");
  {
    // The scope closes the file, so the content is complete on disk before it is read back.
    auto out = osfs_.open("new.txt", "wb");
    out.write_all("written");
  }
  EXPECT_EQ(file_contents(root_ + "/new.txt"), "written");
  // Mode "x" creates the file exclusively, so an existing one is an error and is not overwritten.
  EXPECT_EQ(fs_error_kind_raised([&] { osfs_.open("new.txt", "xb"); }), FSErrorKind::FSDestinationExistsError);

  // Done before the tree copy, so top-copy.txt must turn up in a-copy as well.
  osfs_.copy("top.txt", "a/top-copy.txt");
  osfs_.copy_tree("a", "a-copy");
  EXPECT_EQ(file_contents(root_ + "/a/top-copy.txt"), "top");
  EXPECT_EQ(file_contents(root_ + "/a-copy/b/two.txt"), "22");
  EXPECT_EQ(file_contents(root_ + "/a-copy/top-copy.txt"), "top");
}

// What the copy of a tree leaves out (FIFOs, sockets, devices) is told in the log, one warning each.
TEST_F(OSFSTest, ACopiedTreeLeavesSpecialFilesOutWithAWarningEach) {
  dir_.write("a/file.txt", "x");
  // Opening a FIFO for reading blocks until a writer comes, so a copy that treated it as a file
  // could hang here.
  ASSERT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0600), 0);
  test_support::LogCapture capture;
  osfs_.copy_tree("a", "a-copy");
  EXPECT_EQ(file_contents(root_ + "/a-copy/file.txt"), "x");
  // symlink_status looks at the entry itself, so a link left under this name would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/a-copy/fifo")));
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    // Other levels are ignored, so the exact comparison below does not depend on additional info
    // or debug messages.
    if (record.level == log::Level::WARNING) warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Not copying " + root_ + "/a/fifo: it is neither a file, a folder nor a link"});
}

}  // namespace
}  // namespace quarn
