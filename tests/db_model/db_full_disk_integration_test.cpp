// Writes that do not fit on the disk, on a small tmpfs of their own: SQLite fails the COMMIT (or a
// statement) with SQLITE_FULL and rolls the transaction back itself. Every kind of transaction
// must then report the failure, not a success, and keep nothing of what it wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db_model/db.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"

namespace quarn {
namespace {

using test_support::DBTest;
using test_support::ScopedDBFileLocation;

// About 300 KiB of rows: more than the room left, less than SQLite's page cache, so that in WAL
// mode nothing reaches the disk before the COMMIT.
constexpr const char* kManyRows =
    "INSERT INTO t(payload) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "SELECT randomblob(100) FROM n";

TEST_F(DBTest, AWriteThatDoesNotFitOnTheDiskFailsAndKeepsNothing) {
  test_support::SmallTmpfs disk;
  QUARN_SKIP_UNLESS_TMPFS(disk);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 4);

  struct Kind {
    std::string name;
    std::function<void(DB&)> write;
  };
  const std::vector<Kind> kinds = {
      {"a transaction scope", [](DB& db) { db.transaction([&] { db.insert(kManyRows); }); }},
      {"nested scopes", [](DB& db) { db.transaction([&] { db.transaction([&] { db.insert(kManyRows); }); }); }},
      {"statements outside a scope, then commit", [](DB& db) {
         db.insert(kManyRows);
         db.commit();
       }},
      {"a schema transaction", [](DB& db) {
         db.schema_transaction([&] {
           db.query("CREATE TABLE u(x INTEGER)");
           db.insert(kManyRows);
         });
       }},
      {"a statement that commits the open transaction first", [](DB& db) {
         db.insert(kManyRows);
         db.query("CREATE TABLE v(x INTEGER)");
       }},
  };
  struct File {
    std::string name;
    std::optional<DBFileKind> kind;  // the policy of that file (sync.db: WAL, exclusive)
  };
  const std::vector<File> files = {{"sync.db", DBFileKind::DATABASE_FILE}, {"plain.db", std::nullopt}};

  for (const File& file : files) {
    const std::string sys_path = (disk / file.name).string();
    std::optional<ScopedDBFileLocation> location;
    if (file.kind) location.emplace(*file.kind, sys_path);
    {
      DB db(sys_path);
      db.query("CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB)");
      db.insert("INSERT INTO t(payload) VALUES (x'00')");
      db.commit();
    }
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(file.name + ": " + kind.name);
      disk.fill_leaving(32 * 1024);
      test_support::LogCapture capture;
      {
        DB db(sys_path);
        try {
          kind.write(db);
          ADD_FAILURE() << "the write was reported as done";
        } catch (const SQLiteOperationalError& error) {
          EXPECT_EQ(error.primary_code(), SQLITE_FULL) << error.what();
        }
        EXPECT_FALSE(capture.contains("succeeded after"));
        // What the connection still sees is what the file holds.
        EXPECT_EQ(db.select_aggregate("t", "COUNT(*)"), DBValue(1));
        EXPECT_FALSE(db.does_table_exist("u"));
      }
      disk.release_filler();
      DB db(sys_path);
      EXPECT_EQ(db.select_aggregate("t", "COUNT(*)"), DBValue(1));
      EXPECT_FALSE(db.does_table_exist("u"));
      EXPECT_FALSE(db.does_table_exist("v"));
      // With room again, the same write is done.
      db.transaction([&] { db.insert("INSERT INTO t(payload) VALUES (x'01')"); });
      EXPECT_EQ(db.select_aggregate("t", "COUNT(*)"), DBValue(2));
      db.delete_rows("DELETE FROM t WHERE id > 1");
      db.commit();
    }
  }
}

// The telemetry database on a full disk: its write fails after one attempt and one line of the log,
// where any other database tries again (its lock attempts), so that the metrics store and the
// threads recording metrics are not held, and the log not filled, while the disk stays full.
TEST_F(DBTest, ATelemetryWriteOnAFullDiskFailsAtItsFirstAttempt) {
  test_support::SmallTmpfs disk;
  QUARN_SKIP_UNLESS_TMPFS(disk);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 4);
  ScopedConfigurationOverride spacing("db.min_time_between_lock_attempts", 0.0);
  struct File {
    std::string name;
    std::optional<DBFileKind> kind;
    std::size_t attempts;
  };
  const std::vector<File> files = {{"metrics.db", DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, 1},
                                   {"plain.db", std::nullopt, 4}};
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    const std::string sys_path = (disk / file.name).string();
    std::optional<ScopedDBFileLocation> location;
    if (file.kind) location.emplace(*file.kind, sys_path);
    {
      DB db(sys_path);
      db.query("CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB)");
      db.commit();
    }
    disk.fill_leaving(32 * 1024);
    test_support::LogCapture capture;
    {
      DB db(sys_path);
      try {
        // A statement of its own (no transaction that SQLite could roll back): tried again.
        db.query(
            "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "SELECT randomblob(100) AS payload FROM n");
        ADD_FAILURE() << "the write was reported as done";
      } catch (const SQLiteOperationalError& error) {
        EXPECT_EQ(error.primary_code(), SQLITE_FULL) << error.what();
      }
    }
    const std::vector<std::string> messages = capture.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) { return message.starts_with("failed: "); }),
              static_cast<std::ptrdiff_t>(file.attempts));
    disk.release_filler();
  }
}

}  // namespace
}  // namespace quarn
