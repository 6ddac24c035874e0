#include "db_model/db_integrity_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "db_model/db.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using test_support::damage_sample_index;
using test_support::damage_sample_table;
using test_support::DBTest;
using test_support::file_exists;
using test_support::ScopedDBFileLocation;
using test_support::write_sample_database;

std::int64_t sample_rows(DB& db) { return db.select_aggregate("t", "COUNT(*)").as_int64(); }

bool passes_check(DB& db) {
  static const DBValue ok("ok");
  const auto rows = db.integrity_check();
  return rows.size() == 1 && rows.front()[0] == ok;
}

// A sample database with a damaged table page and a "-wal" file holding a committed table u that
// the main file does not have yet (copied while its writer was still open, as a crash leaves it).
void write_damaged_sample_database_with_log(const std::string& sys_path) {
  write_sample_database(sys_path);
  damage_sample_table(sys_path);
  sqlite3* db = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE u(x INTEGER); INSERT INTO u VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(file_exists(sys_path + "-wal"));
  // Keep the log: the copy below is what a crash would have left.
  const std::string copy = sys_path + ".copy";
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(sys_path + suffix, copy + suffix, std::filesystem::copy_options::overwrite_existing);
  }
  sqlite3_close_v2(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sys_path + suffix);
  for (const char* suffix : {"", "-wal"}) std::filesystem::rename(copy + suffix, sys_path + suffix);
}

TEST_F(DBTest, AnIndexDamageIsHealedByReindexAndTheFileIsKept) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  write_sample_database(sys_path);
  damage_sample_index(sys_path);

  test_support::LogCapture capture;
  DB db(sys_path);

  EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
  EXPECT_EQ(sample_rows(db), 50);
  EXPECT_TRUE(passes_check(db));
  EXPECT_TRUE(capture.contains("Integrity check: monitor_state.db now passes after being recovered."));
}

TEST_F(DBTest, AReplaceableDatabaseThatReindexDoesNotHealIsMovedAsideWithItsSideFiles) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  write_damaged_sample_database_with_log(sys_path);
  test_support::write_bytes(sys_path + ".corrupt", "an older corrupt copy");
  test_support::LogCapture capture;

  {
    DB db(sys_path);
    EXPECT_TRUE(capture.contains("Integrity check: " + sys_path + " attempting recovery."));
    EXPECT_TRUE(capture.contains("Integrity check: monitor_state.db still fails integrity check after recovery attempt."));
    EXPECT_FALSE(db.does_table_exist("t"));
    EXPECT_FALSE(db.does_table_exist("u"));
    db.query("CREATE TABLE fresh(x INTEGER)");
    EXPECT_TRUE(passes_check(db));
  }

  // The damaged copy is whole on its own: its log went with it (or was folded into it first).
  ASSERT_TRUE(file_exists(sys_path + ".corrupt"));
  sqlite3* corrupt = nullptr;
  ASSERT_EQ(sqlite3_open_v2((sys_path + ".corrupt").c_str(), &corrupt, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(corrupt, "SELECT (SELECT COUNT(*) FROM t) + (SELECT COUNT(*) FROM u)", -1, &statement,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 51);
  sqlite3_finalize(statement);
  sqlite3_close_v2(corrupt);

  // The new file opens again with what was written into it, and nothing of the old one.
  DB reopened(sys_path);
  EXPECT_TRUE(reopened.does_table_exist("fresh"));
  EXPECT_FALSE(reopened.does_table_exist("t"));
}

TEST_F(DBTest, ADatabaseThatMayNotBeReplacedIsOnlyLoggedAndUsedAsItIs) {
  for (auto [kind, name] : {std::pair{DBFileKind::DATABASE_FILE, "sync.db"},
                            std::pair{DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, "local_state_store.db"}}) {
    SCOPED_TRACE(name);
    const std::string sys_path = path(name);
    ScopedDBFileLocation location(kind, sys_path);
    write_sample_database(sys_path);
    damage_sample_table(sys_path);

    DB db(sys_path);

    EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
    EXPECT_EQ(sample_rows(db), 50);
    EXPECT_FALSE(passes_check(db));
  }
}

TEST_F(DBTest, AFileThatIsNotADatabaseIsReplacedOnlyWhereThatIsAllowed) {
  const std::string garbage(8192, 'x');
  {
    const std::string sys_path = path("item_status.db");
    ScopedDBFileLocation location(DBFileKind::ITEM_STATUS_DATABASE_FILE, sys_path);
    test_support::write_bytes(sys_path, garbage);
    DB db(sys_path);
    EXPECT_TRUE(passes_check(db));
    EXPECT_TRUE(file_exists(sys_path + ".corrupt"));
  }
  {
    const std::string sys_path = path("sync.db");
    ScopedDBFileLocation location(DBFileKind::DATABASE_FILE, sys_path);
    test_support::write_bytes(sys_path, garbage);
    EXPECT_THROW(DB db(sys_path), SQLiteError);
    EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
  }
}

TEST_F(DBTest, MissingFilesAndMemoryDatabasesPass) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  {
    test_support::LogCapture capture;
    DB db(sys_path);
    // Opening creates the empty file, which then passes the check.
    EXPECT_TRUE(capture.contains("Integrity check: " + sys_path + " passed checks."));
    EXPECT_TRUE(passes_check(db));
    EXPECT_EQ(db.select_aggregate("sqlite_master", "COUNT(*)"), DBValue(0));
  }
  EXPECT_FALSE(file_exists(sys_path + ".corrupt"));

  DB memory(":memory:");
  DBIntegrityChecker checker(memory, true);
  EXPECT_TRUE(checker.check_and_recover());
}

}  // namespace
}  // namespace quarn
