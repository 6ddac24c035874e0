/*
 * Tests NativeIDValidator, which runs an operation only if the items at the given paths still have
 * the native ids the caller knows. Depending on the event type it compares the source, the
 * destination or both before the operation, and the destination again afterwards. The fixture uses
 * real files and reads their ids through the same extended API that the validator is given. The
 * tests change an id, swap a folder or delete a file, then check the error and whether the
 * operation ran.
 */
#include "platform/os_fs_ext/native_id_validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

class NativeIDValidatorTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the items are created inside the root
  // that local_fs_ was opened on.
  NativeIDValidatorTest() {
    dir_.write("folder/item.txt", "x");
    fs::create_directories(dir_ / "target");
  }

  std::string sys_path(const std::string& name) const { return (dir_ / name).string(); }
  // Takes a path relative to the root, unlike the validator, which is given full system paths.
  LocalNativeID id_of(const std::string& name) const {
    return local_fs_.extended_api().get_file_info_from_path(name).native_id;
  }

  // The order matters: local_fs_ needs the folder of dir_, and validator_ needs the API of
  // local_fs_.
  test_support::TempDir dir_;
  LocalOSFS local_fs_{dir_.path().string()};
  NativeIDValidator validator_{local_fs_.extended_api()};
};

TEST_F(NativeIDValidatorTest, AnOperationOnTheKnownItemsRunsAndGivesItsResult) {
  const auto item = id_of("folder/item.txt");
  const auto target = id_of("target");
  const int result = validator_.validate(sys_path("folder/item.txt"), item, sys_path("target"), target,
                                         SyncEventType::MOVE, [&] {
                                           // The item leaves its old path here and the call still
                                           // succeeds, so the source must not be expected there
                                           // after a move.
                                           local_fs_.extended_api().move("folder/item.txt", "target/item.txt");
                                           return 7;
                                         });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(fs::exists(dir_ / "target" / "item.txt"));
}

TEST_F(NativeIDValidatorTest, AChangedItemStopsTheOperationBeforeItRuns) {
  const auto item = id_of("folder/item.txt");
  const auto target = id_of("target");
  LocalNativeID other = item;
  // Changing one field is enough for a mismatch, and the rest of the id stays that of a real item.
  other.inode += 1000;
  struct Case {
    std::string_view operation;
    bool source_changed;
    std::string expected_path;
  };
  // MOVE appears twice because it checks both ends. With source_changed false the destination gets
  // the wrong id, so the error must name the target's path.
  const Case cases[] = {
      {SyncEventType::DELETE, true, sys_path("folder/item.txt")},
      {SyncEventType::EDIT, true, sys_path("folder/item.txt")},
      {SyncEventType::LOCK_CHANGE, true, sys_path("folder/item.txt")},
      {SyncEventType::MOVE, true, sys_path("folder/item.txt")},
      {SyncEventType::MOVE, false, sys_path("target")},
      {SyncEventType::CREATE, false, sys_path("target")},
  };
  {
    test_support::LogCapture capture;
    // Run apart from the table to pin down the log: first the two ids that differ, then the
    // operation that was stopped.
    EXPECT_THROW(validator_.validate(sys_path("folder/item.txt"), other, sys_path("target"), target,
                                     SyncEventType::DELETE, [] {}),
                 FSResourceNotFoundError);
    EXPECT_THAT(capture.messages(),
                ::testing::ElementsAre(
                    fmt::format("Validator, native_ids do not match: item_store_native_id: {}, fs_native_id_of_item: {}",
                                other, item),
                    fmt::format("native_id validation failed before FS operation: DELETE. Source item path: {} source "
                                "item store native_id: {}",
                                sys_path("folder/item.txt"), other)));
  }
  for (const auto& c : cases) {
    bool ran = false;
    try {
      // Exactly one of the two ids is wrong in each case, so the path in the error shows which
      // check failed.
      validator_.validate(sys_path("folder/item.txt"), c.source_changed ? other : item, sys_path("target"),
                          c.source_changed ? target : other, c.operation, [&] { ran = true; });
      ADD_FAILURE() << c.operation << ": no error";
    } catch (const FSResourceNotFoundError& error) {
      EXPECT_EQ(error.path(), c.expected_path) << c.operation;
      EXPECT_EQ(error.opname(), c.operation);
    }
    // The error has to come before the operation, or a replaced item could already have been
    // changed.
    EXPECT_FALSE(ran) << c.operation;
  }
  // CREATE does not look at the source.
  bool ran = false;
  validator_.validate(sys_path("folder/item.txt"), other, sys_path("target"), target, SyncEventType::CREATE,
                      [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(NativeIDValidatorTest, ADestinationReplacedDuringTheOperationFailsAfterIt) {
  // Read before the swap, so it matches in the check before the operation and no longer in the one
  // after it.
  const auto target = id_of("target");
  bool ran = false;
  try {
    // CREATE works without a source, so both source arguments may be empty.
    validator_.validate(std::nullopt, std::nullopt, sys_path("target"), target, SyncEventType::CREATE, [&] {
      ran = true;
      // Another program puts a new folder in the destination's place; the old one stays open
      // nowhere, so the new one gets another inode.
      fs::rename(dir_ / "target", dir_ / "old-target");
      fs::create_directories(dir_ / "target");
    });
    FAIL() << "no error";
  } catch (const FSResourceNotFoundError& error) {
    EXPECT_EQ(error.path(), sys_path("target"));
  }
  // Shows that the error came from the later check. The operation's effects are therefore already
  // on disk when the caller sees it.
  EXPECT_TRUE(ran);
}

TEST_F(NativeIDValidatorTest, MisuseAndVanishedItems) {
  const auto item = id_of("folder/item.txt");
  const auto target = id_of("target");
  try {
    // Event types outside the known set are refused as a ValueError, though both ids are correct.
    validator_.validate(sys_path("folder/item.txt"), item, sys_path("target"), target, "COPY", [] {});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "FS operation: COPY is invalid");
  }
  // A missing source id for DELETE is a misuse by the caller, so it raises AssertionError and not
  // the error for a vanished item.
  EXPECT_THROW(validator_.validate(sys_path("folder/item.txt"), std::nullopt, sys_path("target"), target,
                                   SyncEventType::DELETE, [] {}),
               AssertionError);
  fs::remove(dir_ / "folder" / "item.txt");
  // The destination is given its current id, so the deleted source is the sole reason for the
  // error.
  EXPECT_THROW(validator_.validate(sys_path("folder/item.txt"), item, sys_path("folder"), id_of("folder"),
                                   SyncEventType::DELETE, [] {}),
               FSResourceNotFoundError);
}

}  // namespace
}  // namespace quarn
