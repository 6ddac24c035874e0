/*
 * Tests the lookups that describe one item by its path: inode, native id, kind and creation time.
 * The first test compares them with what lstat() says about items in a temporary folder; the other
 * two cover get_safe_native_id(), which answers only inside the sync root.
 */
#include "platform/item_lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_utils/quarn_assert.h"
#include "support/sync_root_fixture.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRootTest;
using test_support::TempDir;

std::string text(const fs::path& path) { return path.string(); }

TEST(ItemsByPath, LookUpsAnswerForTheItemItself) {
  TempDir dir;
  const std::string file = text(dir.write("a.txt", "abc"));
  fs::create_directories(dir / "sub");
  fs::create_symlink("a.txt", dir / "link");
  struct stat status {};
  // lstat() gives the reference values because, like the lookups, it describes a link itself and
  // not its target.
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);

  EXPECT_EQ(get_inode(file), status.st_ino);
  EXPECT_EQ(get_native_id(file)->inode, status.st_ino);
  EXPECT_EQ(get_native_id(file)->native_item_type, NativeItemType::FILE);
  // A slash at the end must not change the answer for a folder.
  EXPECT_EQ(get_native_id(text(dir / "sub") + "/")->native_item_type, NativeItemType::FOLDER);
  EXPECT_TRUE(get_is_directory(text(dir / "sub") + "/"));
  EXPECT_FALSE(get_is_directory(file));
  EXPECT_FALSE(get_is_package(text(dir / "sub")));
  struct stat link_status {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link_status), 0);
  EXPECT_EQ(get_inode(text(dir / "link")), link_status.st_ino) << "a link is described, not followed";
  const auto created = get_creation_time(file);
  ASSERT_TRUE(created);
  // The file was made moments ago, so its creation time must be close to now; the two minutes
  // leave room for a slow run.
  EXPECT_NEAR(*created, static_cast<double>(::time(nullptr)), 120.0);

  // A missing item and a missing parent are treated alike: no value or false, and no exception.
  for (const std::string& missing : {text(dir / "missing"), text(dir / "missing" / "deeper")}) {
    EXPECT_EQ(get_inode(missing), std::nullopt) << missing;
    EXPECT_EQ(get_native_id(missing), std::nullopt) << missing;
    EXPECT_EQ(get_creation_time(missing), std::nullopt) << missing;
    EXPECT_FALSE(get_is_directory(missing)) << missing;
    EXPECT_FALSE(get_is_package(missing)) << missing;
  }
}

TEST_F(SyncRootTest, SafeNativeIdsOnlyInsideTheSyncRoot) {
  const fs::path inside = write("a/b.txt", "x");
  fs::create_directories(dir_ / "Quarn Sync Backup");
  // The file really exists, so the empty result below comes from its place outside the sync root.
  std::ofstream(dir_ / "Quarn Sync Backup" / "b.txt") << "x";

  EXPECT_EQ(get_safe_native_id(inside.string()), get_native_id(inside.string()));
  // Needed beside the comparison above, since two empty results would also be equal.
  EXPECT_TRUE(get_safe_native_id(inside.string()).has_value());
  EXPECT_EQ(get_safe_native_id((dir_ / "Quarn Sync Backup" / "b.txt").string()), std::nullopt);
  EXPECT_EQ(get_safe_native_id((root_ / "missing").string()), std::nullopt);
  // A failure is logged and gives no value.
  EXPECT_EQ(get_safe_native_id((root_ / "a" / "b.txt" / "c").string()), std::nullopt);
}

TEST_F(SyncRootTest, WithoutASyncRootSafeNativeIdsAssert) {
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, std::nullopt);
  // Having no sync root breaks a precondition, so it raises an error instead of giving the empty
  // result used for items that are missing or outside.
  EXPECT_THROW(get_safe_native_id((root_ / "a").string()), AssertionError);
}

}  // namespace
}  // namespace quarn
