/*
 * Exercises package deletion, package download placement and the turning of a refused download
 * into a failed result, on real folders inside a sandbox. The deletion tests first take the
 * package's checksum through synced_state() and then call delete_package() with it, so whatever
 * happens to the folder between those two calls decides the outcome. Since the temporary folders
 * lie in the same sandbox, the tests can also look there for leftovers.
 */
#include "sync/fs_sync_api/package_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/item_state.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;
using test_support::TempDir;

// A sync folder with a package folder in it; temporary folders go to a private $TMPDIR on the
// same volume.
class PackageUtilsTest : public ::testing::Test {
 protected:
  PackageUtilsTest() : tmpdir_("TMPDIR", sandbox_.path().string()) {
    std::filesystem::create_directory(sandbox_ / "sync");
    sandbox_.write("sync/Keynote.key/Index.zip", "slides");
    sandbox_.write("sync/Keynote.key/Data/image.png", "pixels");
  }

  std::string sync_root() const { return (sandbox_ / "sync").string(); }
  std::string package() const { return (sandbox_ / "sync/Keynote.key").string(); }

  // The last synced state of the package as it is now.
  std::shared_ptr<const ItemState> synced_state() const {
    // The checksum is computed from disk at the moment of the call, so a test that wants a stale
    // state must call this before it touches the package.
    const LocalOSFS sync_fs(sync_root());
    const std::optional<std::string> checksum = LocalNativeStateBuilder(sync_fs).package_checksum("Keynote.key");
    EXPECT_TRUE(checksum);
    return LocalItemState::make({.item_id = 3, .item_type = ItemType::FILE, .parent_item_id = 0, .name = "Keynote.key",
                                 .content_created_at = 1, .content_updated_at = 2, .size = 0, .is_deleted = false,
                                 .native_id = LocalNativeID{7, NativeItemType::PACKAGE}, .checksum = checksum});
  }

  // Must stay above tmpdir_: members are initialised in declaration order, and tmpdir_ takes its
  // value from sandbox_.path().
  TempDir sandbox_;
  ScopedEnvironmentVariable tmpdir_;
};

TEST_F(PackageUtilsTest, AnUnchangedPackageIsDeleted) {
  const PackageUtils utils(sync_root());
  const auto state = synced_state();
  utils.delete_package(package(), *state);
  EXPECT_FALSE(std::filesystem::exists(package()));
  // Nothing is left behind in the temporary folders.
  ASSERT_TRUE(utils.temp_folder_provider().parent_folder_sys_path());
  EXPECT_TRUE(std::filesystem::is_empty(*utils.temp_folder_provider().parent_folder_sys_path()));
}

TEST_F(PackageUtilsTest, APackageChangedSinceTheLastSyncIsNotDeleted) {
  const PackageUtils utils(sync_root());
  const auto state = synced_state();
  // Adds a new file and leaves the two existing ones alone, so the mismatch has to be found from
  // the package's set of entries.
  sandbox_.write("sync/Keynote.key/Data/notes.txt", "a local change");

  // The wrapper turns what delete_package() throws into a result. If nothing were thrown, the
  // lambda would return a success and the next expectation would fail.
  const FSAPIResult result = parse_item_access_exceptions("delete_item", std::string("Local"), [&] {
    utils.delete_package(package(), *state);
    return FSAPIResult(true);
  });
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.failure_reason(), SyncFailureReason::VERSION_MISMATCH);
  EXPECT_EQ(test_support::read_file(sandbox_ / "sync/Keynote.key/Data/notes.txt"), "a local change");
  EXPECT_EQ(test_support::read_file(sandbox_ / "sync/Keynote.key/Index.zip"), "slides");
  EXPECT_TRUE(std::filesystem::is_empty(*utils.temp_folder_provider().parent_folder_sys_path()));
}

TEST_F(PackageUtilsTest, ADownloadedPackageIsPlacedAsTheArchiveItself) {
  const PackageUtils utils(sync_root());
  const std::string archive = sandbox_.write("download.zip", "zip bytes").string();
  const PackageUtils::Extraction extraction = utils.handle_package_extraction(archive, "Keynote.key");
  EXPECT_EQ(extraction.package_native_state, nullptr);
  EXPECT_EQ(extraction.sys_path, archive);
  EXPECT_FALSE(extraction.unpacked);
  EXPECT_FALSE(utils.is_legacy_package("Keynote.key"));
}

TEST(PackageDownloadTest, ARefusedPackageDownloadIsAFailedResultOfTheSide) {
  // The lambda spells out its return type because its body only throws, and void would be deduced
  // otherwise.
  const FSAPIResult refused =
      parse_package_download_exceptions("Quarn", []() -> FSAPIResult { throw PackageDownload(); });
  EXPECT_FALSE(refused.succeeded());
  EXPECT_EQ(refused.failure_reason(), SyncFailureReason::PACKAGE_DOWNLOAD_DISABLED);
  EXPECT_EQ(refused.failure_source_fs_name(), "Quarn");
  EXPECT_TRUE(parse_package_download_exceptions("Quarn", [] { return FSAPIResult(true); }).succeeded());
}

}  // namespace
}  // namespace quarn
