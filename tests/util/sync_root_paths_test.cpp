/*
 * Checks how a path relative to the sync root becomes a full path, and how a path is judged to lie
 * at or below a folder. The comparison works on path text alone, while the conversion also looks
 * at the root on disk, so its tests use a temporary folder. The root is either passed in or, in
 * the fixture test, read from the preference. Bad paths and bad roots show up as file system
 * errors, compared by kind, whereas an unset preference is an AssertionError.
 */
#include "util/sync_root_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_utils/quarn_assert.h"
#include "support/local_fs_test_support.h"
#include "support/sync_root_fixture.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

using test_support::SyncRootTest;
using test_support::TempDir;

TEST(SyncRootPaths, UnderTheSyncRootComparesWholeComponents) {
  struct Case {
    std::string path;
    std::string folder;
    bool expected;
  };
  // Dots, doubled slashes and a trailing slash are resolved before the comparison, so "Quarn
  // Sync/.." counts as /home/u and lies outside. Comparing plain prefixes would wrongly accept
  // "Quarn Sync Backup", which starts with the same characters.
  const Case cases[] = {
      {"/home/u/Quarn Sync/x", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync/", "/home/u/Quarn Sync", true},
      {"/home/u/Quarn Sync/x", "/home/u/Quarn Sync/", true},
      {"/home/u/Quarn Sync Backup/x", "/home/u/Quarn Sync", false},
      {"/home/u/Quarn SyncX", "/home/u/Quarn Sync", false},
      {"/home/u", "/home/u/Quarn Sync", false},
      {"/home/u/Quarn Sync/../other", "/home/u/Quarn Sync", false},
      {"/home/u/Quarn Sync/..", "/home/u/Quarn Sync", false},
      {"/home/u//Quarn Sync/./a", "/home/u/Quarn Sync", true},
      {"/home/u/quarn sync/a", "/home/u/Quarn Sync", false},  // case counts
      {"/anything", "/", true},
      {"/home/u/Quarn Sync", "", false},  // an empty folder holds nothing
      {"", "/home/u/Quarn Sync", false},
      // A relative path is never below an absolute folder.
      {"home/u/Quarn Sync/x", "/home/u/Quarn Sync", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sys_path_at_or_below(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
  }
}

TEST(SyncRootPaths, RelativePathsBecomeFullPathsInsideTheRoot) {
  TempDir dir;
  const std::string root = dir.path().string();
  struct Case {
    std::string path;
    std::optional<std::string> expected;  // no value: FSPathError
  };
  // A leading slash still means relative to the root. ".." is allowed as long as the path stays
  // inside: "a/../b" ends at b, but "a/../../escape" climbs one level too far. The NUL case gives
  // its length of 3 because the string would otherwise end after "a".
  const Case cases[] = {
      {"/a/b.txt", root + "/a/b.txt"},
      {"a/b.txt", root + "/a/b.txt"},
      {"a//b/./c", root + "/a/b/c"},
      {"a/../b", root + "/b"},
      {"a/b/", root + "/a/b"},
      {"", root},
      {"/", root},
      {"..", std::nullopt},
      {"../escape", std::nullopt},
      {"a/../../escape", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      // None of these files is created in the temporary folder, so the target itself doesn't have
      // to exist.
      EXPECT_EQ(get_sys_path_from_relative_path(c.path, root), *c.expected) << c.path;
    } else {
      EXPECT_EQ(test_support::fs_error_kind_raised([&] { get_sys_path_from_relative_path(c.path, root); }),
                FSErrorKind::FSPathError)
          << c.path;
    }
  }
  // The root's own spelling is normalised.
  EXPECT_EQ(get_sys_path_from_relative_path("a", root + "//./"), root + "/a");
}

// The kind tells the two bad roots apart: one that exists but is a regular file, and one that
// isn't there at all.
TEST(SyncRootPaths, ARootThatIsNoFolderFailsAsAFileSystemError) {
  TempDir dir;
  const std::string file = dir.write("file", "x").string();
  EXPECT_EQ(test_support::fs_error_kind_raised([&] { get_sys_path_from_relative_path("a", file); }),
            FSErrorKind::FSResourceInvalidError);
  EXPECT_EQ(test_support::fs_error_kind_raised(
                [&] { get_sys_path_from_relative_path("a", (dir.path() / "missing").string()); }),
            FSErrorKind::FSResourceNotFoundError);
}

// Without a second argument the root comes from SYNC_DIRECTORY_PATH, and the same rules apply,
// including the refusal to leave the root.
TEST_F(SyncRootTest, RelativePathsAreTakenFromThePreference) {
  EXPECT_EQ(get_sys_path_from_relative_path("/a/b.txt"), (root_ / "a" / "b.txt").string());
  EXPECT_EQ(get_sys_path_from_relative_path("a"), (root_ / "a").string());
  EXPECT_EQ(test_support::fs_error_kind_raised([] { get_sys_path_from_relative_path("../escape"); }),
            FSErrorKind::FSPathError);
  // With the preference removed there is no root to join to, and the message has to name the
  // preference.
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, std::nullopt);
  try {
    get_sys_path_from_relative_path("a");
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("SYNC_DIRECTORY_PATH"));
  }
}

}  // namespace
}  // namespace quarn
