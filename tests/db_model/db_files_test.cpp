/*
 * Exercises moving and deleting an SQLite database together with its side files, using small
 * marker files in place of real databases. Each test lays out files, makes the call, then reads
 * back which names exist and what they hold. The rule throughout is that a main file must not end
 * up beside side files of another copy.
 */
#include "db_model/db_files.h"

#include <gtest/gtest.h>

#include <string>

#include "os/os_error.h"
#include "support/db_test_support.h"

namespace quarn {
namespace {

using test_support::file_exists;
using test_support::write_bytes;

// Gives each file different contents, so a test can tell a moved file from an older one under the
// same name.
class DBFilesTest : public test_support::DBTest {
 protected:
  // The database "a.db" with its three side files, each holding its own name.
  void write_database_with_side_files(const std::string& sys_path) {
    write_bytes(sys_path, "main");
    for (std::string_view suffix : kDatabaseSideFileSuffixes) write_bytes(sys_path + std::string(suffix), std::string(suffix));
  }
};

TEST_F(DBFilesTest, MovingADatabaseAsideTakesItsSideFilesAndReplacesAnOlderCopy) {
  const std::string sys_path = path("a.db");
  const std::string aside = sys_path + ".corrupt";
  write_database_with_side_files(sys_path);
  // An older copy whose log must not be paired with the new one.
  write_bytes(aside, "older");
  write_bytes(aside + "-wal", "older log");

  move_database_aside(sys_path, aside);

  EXPECT_FALSE(file_exists(sys_path));
  // The "-wal" check also shows that "older log" was replaced, not kept.
  for (std::string_view suffix : kDatabaseSideFileSuffixes) {
    EXPECT_FALSE(file_exists(sys_path + std::string(suffix))) << suffix;
    EXPECT_EQ(test_support::read_bytes(aside + std::string(suffix)), std::string(suffix));
  }
  EXPECT_EQ(test_support::read_bytes(aside), "main");
}

TEST_F(DBFilesTest, MovingWithoutSideFilesLeavesNoneOfTheOlderCopy) {
  const std::string sys_path = path("a.db");
  const std::string aside = sys_path + ".corrupt";
  write_bytes(sys_path, "main");
  // The new database has no "-shm" to overwrite this one, so renaming the files that exist would
  // not be enough: the old one must be deleted.
  write_bytes(aside + "-shm", "older index");

  move_database_aside(sys_path, aside);

  EXPECT_EQ(test_support::read_bytes(aside), "main");
  EXPECT_FALSE(file_exists(aside + "-shm"));
}

TEST_F(DBFilesTest, MovingAMissingDatabaseFailsWithTheOSError) {
  const std::string sys_path = path("missing.db");
  // Caught by hand because the error number matters as well as the type; FAIL covers a call that
  // returns normally.
  try {
    move_database_aside(sys_path, sys_path + ".corrupt");
    FAIL() << "no error";
  } catch (const os::OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
}

TEST_F(DBFilesTest, RemovingADatabaseRemovesItsSideFilesAndMissingOnesAreNoError) {
  const std::string sys_path = path("a.db");
  write_database_with_side_files(sys_path);
  remove_database_files(sys_path);
  EXPECT_FALSE(file_exists(sys_path));
  for (std::string_view suffix : kDatabaseSideFileSuffixes) EXPECT_FALSE(file_exists(sys_path + std::string(suffix)));

  // A side file can be left with no main file beside it. The missing main file must not stop its
  // removal, and a further call that finds nothing must not throw.
  write_bytes(sys_path + "-wal", "a stray log");
  remove_database_files(sys_path);
  EXPECT_FALSE(file_exists(sys_path + "-wal"));
  EXPECT_NO_THROW(remove_database_files(sys_path));
}

}  // namespace
}  // namespace quarn
