/*
 * Checks that ItemUnlockRelocker lifts a read-only lock around an action and restores it
 * afterwards, at the destination on success and at the source on failure. The fixture locks a.txt
 * through the same file system object the relocker uses.
 */
#include "sync/fs_sync_api/item_unlock_relocker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "desktop_utils/errors.h"
#include "support/local_fs_test_support.h"
#include "support/temp_dir.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::is_read_only;
using test_support::TempDir;

class ItemUnlockRelockerTest : public ::testing::Test {
 protected:
  ItemUnlockRelockerTest() {
    dir_.write("a.txt", "locked");
    fs_.set_item_mutability("a.txt", false);
  }
  TempDir dir_;
  LocalOSFS fs_{dir_.path().string()};
  ItemUnlockRelocker relocker_{fs_};
};

TEST_F(ItemUnlockRelockerTest, TheLockIsLiftedForTheActionAndPutBackWhereTheItemEndsUp) {
  relocker_.run("a.txt", "b.txt", true, SyncEventType::MOVE, [&] {
    EXPECT_FALSE(is_read_only(dir_ / "a.txt"));
    fs::rename(dir_ / "a.txt", dir_ / "b.txt");
  });
  EXPECT_TRUE(is_read_only(dir_ / "b.txt"));

  // After a successful delete there is nothing left to lock, and the run must still end without an
  // error.
  relocker_.run("b.txt", "b.txt", true, SyncEventType::DELETE, [&] { fs::remove(dir_ / "b.txt"); });
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
}

TEST_F(ItemUnlockRelockerTest, AFailedActionLeavesTheLockOnTheSource) {
  // Each pass starts from the lock the previous one put back. The destination never comes to
  // exist, so only the source can be locked again.
  for (const std::string_view operation : {SyncEventType::MOVE, SyncEventType::EDIT, SyncEventType::DELETE}) {
    SCOPED_TRACE(operation);
    EXPECT_THROW(relocker_.run("a.txt", "elsewhere/a.txt", true, operation, [] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_TRUE(is_read_only(dir_ / "a.txt"));
  }
}

TEST_F(ItemUnlockRelockerTest, WithoutTheLockOnlyTheActionRunsAndOtherOperationsAreRefused) {
  bool ran = false;
  relocker_.run("a.txt", "a.txt", false, SyncEventType::EDIT, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(is_read_only(dir_ / "a.txt"));
  // CREATE is refused with a ValueError, and the lock is still in place afterwards.
  EXPECT_THROW(relocker_.run("a.txt", "a.txt", true, SyncEventType::CREATE, [] {}), ValueError);
  EXPECT_TRUE(is_read_only(dir_ / "a.txt"));
}

}  // namespace
}  // namespace quarn
