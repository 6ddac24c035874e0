// How the process ends: an orderly end leaves the program's databases closed in order.
#include "app/sync_app_terminator.h"

#include <gtest/gtest.h>

#include <string>

#include "db_model/db.h"
#include "db_model/db_file_policies.h"
#include "support/db_test_support.h"
#include "support/death_test_dir.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using test_support::DBTest;
using test_support::ScopedDBFileLocation;

// The process ends through the terminator while its state database is open, as a command-line run
// that finished does: the next start finds the file closed in order and checks it quickly.
TEST_F(DBTest, AnOrderlyEndLeavesTheDatabasesClosedInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test_support::DeathTestDir shared;  // the child of the death test finds the same folder
  const std::string sys_path = (shared.path() / "sync.db").string();
  ScopedDBFileLocation location(DBFileKind::DATABASE_FILE, sys_path);
  EXPECT_EXIT(
      {
        DB db(sys_path);
        db.transaction([&] {
          db.query("CREATE TABLE t (x INTEGER)");
          db.query("INSERT INTO t VALUES (1)");
        });
        SyncAppTerminator::terminate();
      },
      ::testing::ExitedWithCode(0), "");
  test_support::LogCapture capture;
  DB db(sys_path);
  EXPECT_TRUE(capture.contains("Integrity check: " + sys_path + " passed the quick check."));
  EXPECT_EQ(db.select_aggregate("t", "COUNT(*)").as_int64(), 1);
}

}  // namespace
}  // namespace quarn
