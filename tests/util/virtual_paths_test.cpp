/*
 * Checks the mapping between paths inside the sync root and virtual paths, which start with the
 * name of the root folder. The root is either passed in or taken from a stored preference, and the
 * fixture supplies the latter.
 */
#include "util/virtual_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop_utils/quarn_assert.h"
#include "support/sync_root_fixture.h"

namespace quarn {
namespace {

using test_support::SyncRootTest;

TEST(VirtualPaths, UnderTheSyncRootFoldersName) {
  struct Case {
    std::string path;
    std::string sync_root;
    std::string expected;
  };
  // Slashes at the joint collapse to one, but a trailing slash of the path stays: "a/" gives
  // "/Quarn Sync/a/". An empty path names the root itself.
  const Case cases[] = {
      {"a/b.txt", "/home/u/Quarn Sync", "/Quarn Sync/a/b.txt"},
      {"/a/b.txt", "/home/u/Quarn Sync", "/Quarn Sync/a/b.txt"},
      {"//a/b.txt", "/home/u/Quarn Sync", "/Quarn Sync/a/b.txt"},
      {"a/b.txt", "/home/u/Quarn Sync/", "/Quarn Sync/a/b.txt"},
      {"a/b.txt", "/home/u/Quarn Sync//", "/Quarn Sync/a/b.txt"},
      {"", "/home/u/Quarn Sync", "/Quarn Sync/"},
      {"/", "/home/u/Quarn Sync", "/Quarn Sync/"},
      {"a/", "/home/u/Quarn Sync", "/Quarn Sync/a/"},
      {"a", "Quarn Sync", "/Quarn Sync/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_vpath_from_path(c.path, c.sync_root), c.expected) << c.path << " under " << c.sync_root;
  }
}

TEST(VirtualPaths, BackToAPathNothingChangesOnThisPlatform) {
  for (const std::string vpath : {"/Quarn Sync/a/b.txt", "/Quarn Sync/", "a\\b"}) {
    EXPECT_EQ(get_path_from_vpath(vpath), vpath);
  }
}

TEST_F(SyncRootTest, VirtualPathsTakeTheRootFromThePreference) {
  EXPECT_EQ(get_vpath_from_path("a/b.txt"), "/Quarn Sync/a/b.txt");
  // Clearing the preference leaves no root to build on, which is an assertion failure and not an
  // empty result.
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, std::nullopt);
  EXPECT_THROW(get_vpath_from_path("a"), AssertionError);
}

}  // namespace
}  // namespace quarn
