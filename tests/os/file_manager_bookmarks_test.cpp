/*
 * Tests the conversion between paths and file URIs, and the adding and removing of folders in the
 * GTK bookmarks file. The fixture points XDG_CONFIG_HOME into a temporary folder, so the user's
 * own bookmarks stay untouched. Each line of the file is a URI, optionally followed by a space and
 * a label, and the tests compare the whole text after a change.
 */
#include "os/file_manager_bookmarks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/os_error.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;
using quarn::test_support::ScopedEnvironmentVariable;
using quarn::testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileUri, PathsRoundTripAndOtherTextsAreNoFileUris) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ann/Quarn Sync", "file:///home/ann/Quarn%20Sync"},
      {"/srv/a%b#c?d", "file:///srv/a%25b%23c%3Fd"},
      {"/home/zo\xC3\xAB/(x)", "file:///home/zo%C3%AB/(x)"},
  };
  // Each pair is checked in both directions. A space, '%', '#', '?' and bytes outside ASCII are
  // escaped, while '/' and parentheses stay: the two bytes C3 AB become %C3%AB.
  for (const auto& [path, uri] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_uri_from_path(path), uri);
    EXPECT_EQ(path_from_file_uri(uri), path);
  }
  EXPECT_EQ(path_from_file_uri("file://localhost/srv/x%20y"), "/srv/x y");
  // A cut-off escape, one that is not hexadecimal and an encoded NUL each make the whole URI
  // invalid; nothing is decoded in part.
  EXPECT_EQ(path_from_file_uri("file:///srv/x%2"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("file:///srv/x%zz"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("file:///srv/x%00y"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("sftp://host/srv"), std::nullopt);
  EXPECT_EQ(path_from_file_uri("file://host/srv"), std::nullopt);
}

class FileManagerBookmarks : public ::testing::Test {
 protected:
  FileManagerBookmarks() : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {}
  fs::path bookmarks() const { return dir_.path() / "config" / "gtk-3.0" / "bookmarks"; }

  // dir_ must stay declared before config_, whose initializer uses its path: members are built in
  // order of declaration, whatever the initializer list says.
  TempDir dir_;
  ScopedEnvironmentVariable config_;
};

TEST_F(FileManagerBookmarks, AddedOnceWhateverTheSpellingAndOthersKept) {
  EXPECT_EQ(file_manager_bookmarks_file(), bookmarks());
  // The test makes no gtk-3.0 folder first, so adding has to create the missing parents too.
  EXPECT_TRUE(add_file_manager_bookmark("/home/ann/Quarn Sync", "Quarn Sync"));
  EXPECT_EQ(read_text(bookmarks()), "file:///home/ann/Quarn%20Sync Quarn Sync\n");
  struct stat info {};
  ASSERT_EQ(::stat(bookmarks().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  std::ofstream(bookmarks(), std::ios::app) << "file:///srv Srv\n";
  // The folder alone decides whether an entry is there already: another label adds no second line
  // and does not rename the first.
  EXPECT_FALSE(add_file_manager_bookmark("/home/ann/Quarn Sync", "Other label"));
  // Without std::ios::app this replaces the whole file, now with an entry that has no label. It
  // must still be recognised.
  std::ofstream(bookmarks()) << "file:///srv Srv\nfile:///home/ann/Quarn%20Sync\n";
  EXPECT_FALSE(add_file_manager_bookmark("/home/ann/Quarn Sync", "Quarn Sync"));
  EXPECT_EQ(read_text(bookmarks()), "file:///srv Srv\nfile:///home/ann/Quarn%20Sync\n");
}

TEST_F(FileManagerBookmarks, RemovingTakesOnlyThatFolder) {
  fs::create_directories(bookmarks().parent_path());
  // The third entry begins with the same URI text as the one being removed, so a match on a prefix
  // would take it as well.
  std::ofstream(bookmarks()) << "file:///srv Srv\nfile:///home/ann/Quarn%20Sync Quarn Sync\n"
                                "file:///home/ann/Quarn%20Sync%20(old)\n";
  EXPECT_TRUE(remove_file_manager_bookmark("/home/ann/Quarn Sync"));
  EXPECT_EQ(read_text(bookmarks()), "file:///srv Srv\nfile:///home/ann/Quarn%20Sync%20(old)\n");
  EXPECT_FALSE(remove_file_manager_bookmark("/home/ann/Quarn Sync"));
  fs::remove(bookmarks());
  EXPECT_FALSE(remove_file_manager_bookmark("/home/ann/Quarn Sync"));
  EXPECT_FALSE(fs::exists(bookmarks()));
}

TEST_F(FileManagerBookmarks, ALinkInItsPlaceIsNeitherFollowedNorReplaced) {
  fs::create_directories(bookmarks().parent_path());
  const fs::path target = dir_.path() / "dotfiles";
  std::ofstream(target) << "file:///srv Srv\n";
  fs::create_symlink(target, bookmarks());
  // Both calls must fail before they write: the link is still a link afterwards and its target
  // keeps its text, even though /srv is listed there.
  EXPECT_THROW(add_file_manager_bookmark("/home/ann/Quarn Sync", "Quarn Sync"), OSError);
  EXPECT_THROW(remove_file_manager_bookmark("/srv"), OSError);
  EXPECT_TRUE(fs::is_symlink(bookmarks()));
  EXPECT_EQ(read_text(target), "file:///srv Srv\n");
}

}  // namespace
}  // namespace quarn::os
