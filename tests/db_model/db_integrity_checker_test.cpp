/*
 * Puts a sound, damaged, odd or missing file in place, opens a DB on it and looks at what the open
 * made of it. The check runs in the DB constructor, so its result shows in the captured log, the
 * file names left in the folder, the rows still readable and the error thrown.
 * ScopedDBFileLocation ties a path to a DBFileKind, and the kind decides whether a damaged file is
 * moved to a ".corrupt" name and replaced, or kept. The later tests open one file several times,
 * since its last close and a clock set by the test settle how much the next open checks.
 */
#include "db_model/db_integrity_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db_model/db.h"
#include "db_model/db_error.h"
#include "db_model/db_files.h"
#include "support/db_test_support.h"
#include "support/death_test_dir.h"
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

// SQLite answers a passed integrity check with the single row "ok" and a failed one with a row for
// each problem found. Both the row count and the text are therefore compared.
bool passes_check(DB& db) {
  static const DBValue ok("ok");
  const auto rows = db.integrity_check();
  return rows.size() == 1 && rows.front()[0] == ok;
}

// A sample database with a damaged table page and a "-wal" file holding a committed table u that
// the main file does not have yet (copied while its writer was still open, as a crash leaves it).
void write_damaged_sample_database_with_log(const std::string& sys_path) {
  write_sample_database(sys_path);
  // The damage goes into the main file before any log exists, so the log written below holds only
  // the later, sound changes.
  damage_sample_table(sys_path);
  sqlite3* db = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // Without automatic checkpoints a commit stays in the "-wal" file, so table u does not reach the
  // main file while this connection is open.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE u(x INTEGER); INSERT INTO u VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(file_exists(sys_path + "-wal"));
  // Keep the log: the copy below is what a crash would have left.
  const std::string copy = sys_path + ".copy";
  // "-shm" is left out: it is only an index of the log, and SQLite builds it again from the "-wal"
  // file.
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(sys_path + suffix, copy + suffix, std::filesystem::copy_options::overwrite_existing);
  }
  // Closing the last connection folds the log into the main file and deletes it, which is why the
  // copy had to be made before this line.
  sqlite3_close_v2(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(sys_path + suffix);
  // SQLite finds a log by the name of its database, so both copies have to go back to the original
  // name together.
  for (const char* suffix : {"", "-wal"}) std::filesystem::rename(copy + suffix, sys_path + suffix);
}

TEST_F(DBTest, AnIndexDamageIsHealedByReindexAndTheFileIsKept) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  write_sample_database(sys_path);
  damage_sample_index(sys_path);

  // The capture must begin before the DB is made, because the messages are logged while it is
  // being constructed.
  test_support::LogCapture capture;
  DB db(sys_path);

  EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
  // The sample table has 50 rows; fewer would mean that the file was replaced or that rows were
  // lost in the repair.
  EXPECT_EQ(sample_rows(db), 50);
  EXPECT_TRUE(passes_check(db));
  EXPECT_TRUE(capture.contains("Integrity check: monitor_state.db now passes after being recovered."));
}

TEST_F(DBTest, AReplaceableDatabaseThatReindexDoesNotHealIsMovedAsideWithItsSideFiles) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  write_damaged_sample_database_with_log(sys_path);
  // An older regular file already has the ".corrupt" name. The query on that name further down can
  // only work if the newly moved database took its place.
  test_support::write_bytes(sys_path + ".corrupt", "an older corrupt copy");
  test_support::LogCapture capture;

  {
    // The inner scope closes this connection before the moved copy is examined and before the new
    // file is opened a second time.
    DB db(sys_path);
    EXPECT_TRUE(capture.contains("Integrity check: " + sys_path + " attempting recovery."));
    EXPECT_TRUE(capture.contains("Integrity check: monitor_state.db still fails integrity check after recovery attempt."));
    EXPECT_FALSE(db.does_table_exist("t"));
    // u existed only in the old log, so finding it here would mean that the old "-wal" file had
    // been applied to the new database.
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
  // 50 rows of t from the main file plus 1 row of u from the log give 51. Had the log been lost, u
  // would be unknown and the prepare above would already have failed.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 51);
  sqlite3_finalize(statement);
  sqlite3_close_v2(corrupt);

  // The new file opens again with what was written into it, and nothing of the old one.
  DB reopened(sys_path);
  EXPECT_TRUE(reopened.does_table_exist("fresh"));
  EXPECT_FALSE(reopened.does_table_exist("t"));
}

TEST_F(DBTest, ADatabaseThatMayNotBeReplacedIsOnlyLoggedAndUsedAsItIs) {
  // Both kinds listed here must be kept even when damaged, so the same expectations hold for each.
  for (auto [kind, name] : {std::pair{DBFileKind::DATABASE_FILE, "sync.db"},
                            std::pair{DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, "local_state_store.db"}}) {
    SCOPED_TRACE(name);
    const std::string sys_path = path(name);
    ScopedDBFileLocation location(kind, sys_path);
    write_sample_database(sys_path);
    damage_sample_table(sys_path);

    // The constructor does not throw for this damage: the open goes on with the failing file, and
    // the row count below still comes out whole.
    DB db(sys_path);

    EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
    EXPECT_EQ(sample_rows(db), 50);
    // The check still fails afterwards, which shows that the damage was left in place and not
    // quietly repaired.
    EXPECT_FALSE(passes_check(db));
  }
}

TEST_F(DBTest, AFileThatIsNotADatabaseIsReplacedOnlyWhereThatIsAllowed) {
  // 8192 bytes of 'x' have no SQLite header, so this is not a database with faults but no database
  // at all.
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
    // A kind that must be kept leaves the open with nothing usable, so the constructor throws
    // instead of starting a new file.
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
    // An empty sqlite_master means that the open itself added no table or index to the new file.
    EXPECT_EQ(db.select_aggregate("sqlite_master", "COUNT(*)"), DBValue(0));
  }
  EXPECT_FALSE(file_exists(sys_path + ".corrupt"));

  DB memory(":memory:");
  // The checker is called directly here, on a database that has no file which could be moved
  // aside.
  DBIntegrityChecker checker(memory, true);
  EXPECT_TRUE(checker.check_and_recover());
}

// The ways a database file is found damaged: each makes the entry at `sys_path` (a sample database
// lies at `sample` for the link to point to) and gives the fault the error names.
struct Damage {
  std::string name;
  std::function<void(const std::string& sys_path, const std::string& sample)> make;
  // Compared word for word with fault() and with the end of what(). The test in which the file may
  // be replaced does not use it.
  std::string fault;
};

std::vector<Damage> damages() {
  return {
      {"random bytes",
       [](const std::string& sys_path, const std::string&) {
         std::string bytes(8192, '\0');
         std::uint32_t state = 12345;
         // A fixed seed gives the same bytes in each run, and the unsigned arithmetic wraps by
         // definition. The first step turns 12345 into 3554416254, whose top byte is 0xD3, so the
         // file cannot begin with the 'S' of SQLite's header.
         for (char& byte : bytes) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
         test_support::write_bytes(sys_path, bytes);
       },
       "file is not a database"},
      {"truncated",
       [](const std::string& sys_path, const std::string&) {
         write_sample_database(sys_path);
         // The first 4096 bytes stay, header included, so the file is still recognised as a
         // database while the content behind them is gone.
         std::filesystem::resize_file(sys_path, 4096);
       },
       "database disk image is malformed"},
      {"bad pages",
       [](const std::string& sys_path, const std::string&) {
         write_sample_database(sys_path);
         test_support::wreck_sample_table(sys_path);
       },
       "database disk image is malformed"},
      {"a folder",
       [](const std::string& sys_path, const std::string&) {
         std::filesystem::create_directory(sys_path);
         // The file inside lets entry_at show that the folder was kept or moved with its content.
         test_support::write_bytes(sys_path + "/kept.txt", "the user's");
       },
       "a folder is in its place"},
      {"a symbolic link to a database",
       [](const std::string& sys_path, const std::string& sample) { std::filesystem::create_symlink(sample, sys_path); },
       "a symbolic link is in its place"},
      {"a FIFO", [](const std::string& sys_path, const std::string&) { ::mkfifo(sys_path.c_str(), 0600); },
       "a special file (a FIFO, a socket or a device) is in its place"},
  };
}

// What stands at a path, to compare before and after: its kind and its bytes or link target.
std::string entry_at(const std::string& sys_path) {
  // symlink_status looks at the entry itself. A status that follows links would report the link to
  // the sample as a regular file.
  const auto status = std::filesystem::symlink_status(sys_path);
  if (std::filesystem::is_symlink(status)) return "link to " + std::filesystem::read_symlink(sys_path).string();
  if (std::filesystem::is_directory(status)) return "folder with " + test_support::read_bytes(sys_path + "/kept.txt");
  // A FIFO is only named and never read, since opening one for reading would wait for a writer.
  if (std::filesystem::is_fifo(status)) return "fifo";
  if (std::filesystem::is_regular_file(status)) return "file " + test_support::read_bytes(sys_path);
  return "nothing";
}

TEST_F(DBTest, ADamagedDatabaseThatMayNotBeReplacedIsKeptAndTheErrorNamesTheFileAndTheFault) {
  const std::string sample = path("sample.db");
  write_sample_database(sample);
  const std::string sample_bytes = test_support::read_bytes(sample);
  const std::string sys_path = path("sync.db");
  ScopedDBFileLocation location(DBFileKind::DATABASE_FILE, sys_path);
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    // remove_all takes away a folder with its content, but of a symbolic link only the link, so
    // the sample survives the rounds.
    std::filesystem::remove_all(sys_path);
    damage.make(sys_path, sample);
    const std::string before = entry_at(sys_path);
    test_support::LogCapture capture;
    try {
      // The damage shows when the file is opened, or at the latest when the table is read.
      DB db(sys_path);
      // NOT INDEXED keeps SQLite from answering out of an index, so the table's own pages have to
      // be read and damage there comes to light.
      db.fetch_all("SELECT * FROM t NOT INDEXED");
      ADD_FAILURE() << "the damage went unnoticed";
    } catch (const DatabaseDamagedError& error) {
      EXPECT_EQ(error.sys_path(), sys_path);
      EXPECT_EQ(error.fault(), damage.fault);
      EXPECT_EQ(std::string(error.what()), "The database file " + sys_path + " is damaged: " + damage.fault);
    }
    EXPECT_EQ(entry_at(sys_path), before);
    EXPECT_FALSE(file_exists(sys_path + ".corrupt"));
    // The sample is the target of the link case, so a write that went through the link would show
    // here.
    EXPECT_EQ(test_support::read_bytes(sample), sample_bytes);
  }
}

TEST_F(DBTest, ADamagedDatabaseThatMayBeReplacedIsMovedAsideWhateverTheDamage) {
  const std::string sample = path("sample.db");
  write_sample_database(sample);
  const std::string sample_bytes = test_support::read_bytes(sample);
  for (auto [kind, name] : {std::pair{DBFileKind::MONITOR_STATE_DATABASE_FILE, "monitor_state.db"},
                            std::pair{DBFileKind::ITEM_STATUS_DATABASE_FILE, "item_status.db"}}) {
    const std::string sys_path = path(name);
    ScopedDBFileLocation location(kind, sys_path);
    for (const Damage& damage : damages()) {
      SCOPED_TRACE(std::string(name) + ": " + damage.name);
      std::filesystem::remove_all(sys_path);
      // A folder left at this name by an earlier round would push the next file on to another
      // name, and the comparison below would look in the wrong place.
      std::filesystem::remove_all(sys_path + ".corrupt");
      damage.make(sys_path, sample);
      const std::string before = entry_at(sys_path);
      {
        DB db(sys_path);
        EXPECT_FALSE(db.does_table_exist("t"));
        db.query("CREATE TABLE fresh(x INTEGER)");
        EXPECT_TRUE(passes_check(db));
      }
      // Asked of the entry itself, so a link that still stood here would not pass as the new
      // database.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sys_path)));
      // The entry is moved as it was: a link stays a link with the same target, and a damaged file
      // keeps its bytes, whatever recovery was tried on it first.
      EXPECT_EQ(entry_at(sys_path + ".corrupt"), before);
      EXPECT_EQ(test_support::read_bytes(sample), sample_bytes);
    }
  }
}

TEST_F(DBTest, AFolderAlreadyHoldingTheCorruptNameIsKeptAndTheNextFreeNameTaken) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  for (const std::string& name : {sys_path, sys_path + ".corrupt"}) {
    std::filesystem::create_directory(name);
    // Each folder holds its own first path as text, so the two can be told apart after the move.
    test_support::write_bytes(name + "/kept.txt", name);
  }
  { DB db(sys_path); }
  EXPECT_EQ(entry_at(sys_path + ".corrupt"), "folder with " + sys_path + ".corrupt");
  // ".corrupt" is taken by a folder, so the entry from the database path goes to ".corrupt-2".
  EXPECT_EQ(entry_at(sys_path + ".corrupt-2"), "folder with " + sys_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(sys_path));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// ---- How much is checked at open

// Which check the open of the database made, from its log.
std::string check_made_at_open(const std::string& sys_path) {
  // Returns "quick", "full" or "none". The DB is closed in order on return, so each call also
  // prepares the file for the next one; the tests below build their runs out of such calls.
  test_support::LogCapture capture;
  DB db(sys_path);
  EXPECT_EQ(sample_rows(db), 50);
  if (capture.contains("Integrity check: " + sys_path + " passed the quick check.")) return "quick";
  if (capture.contains("Integrity check: " + sys_path + " passed checks.")) return "full";
  return "none";
}

// The dates of full checks: a clock the test moves.
class UtcClock {
 public:
  UtcClock() {
    // The checker keeps a function that points at this object. That is why the class cannot be
    // copied and why the destructor puts an empty function in its place.
    DBIntegrityChecker::set_utc_clock([this] { return now_.load(); });
  }
  ~UtcClock() { DBIntegrityChecker::set_utc_clock({}); }
  UtcClock(const UtcClock&) = delete;
  UtcClock& operator=(const UtcClock&) = delete;
  void advance(std::int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<std::int64_t> now_{1'800'000'000};
};

TEST_F(DBTest, AFileClosedInOrderAndUntouchedSinceGetsTheQuickCheckUntilItsFullCheckIsDue) {
  UtcClock clock;
  struct Case {
    std::string name;
    // Runs after one orderly close and before the next open, when no DB of this test holds the
    // file.
    std::function<void(const std::string& sys_path)> between_runs;
    std::string check;
  };
  const std::vector<Case> cases = {
      {"closed in order", [](const std::string&) {}, "quick"},
      {"closed in order, full check due",
       [&](const std::string&) { clock.advance(DBIntegrityChecker::kFullCheckInterval); }, "full"},
      {"changed by another program since",
       [](const std::string& sys_path) {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open_v2(sys_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE v(x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close_v2(other);
       },
       "full"},
      {"replaced by a copy", [](const std::string& sys_path) {
         // The bytes are the same but the file is another one, so equal content alone does not
         // earn the quick check.
         std::filesystem::copy_file(sys_path, sys_path + ".copy");
         std::filesystem::rename(sys_path + ".copy", sys_path);
       },
       "full"},
      {"a log left beside it", [](const std::string& sys_path) { test_support::write_bytes(sys_path + "-wal", ""); },
       "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sys_path = path("monitor_state.db");
    ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
    remove_database_files(sys_path);
    // The mark of an orderly close lies beside the database. Left over from the case before, it
    // could speak for the file newly written below.
    std::filesystem::remove(sys_path + std::string(DBIntegrityChecker::kClosedInOrderSuffix));
    write_sample_database(sys_path);
    EXPECT_EQ(check_made_at_open(sys_path), "full") << "a file this program never closed";
    c.between_runs(sys_path);
    EXPECT_EQ(check_made_at_open(sys_path), c.check);
    // Whatever happened in between, the second open closed the file in order. In the case with the
    // moved clock this also shows that a full check starts the interval anew.
    EXPECT_EQ(check_made_at_open(sys_path), "quick") << "the run before closed it in order";
  }
}

TEST_F(DBTest, AFileChangedAfterItsOrderlyCloseIsStillFoundDamagedAndReplaced) {
  const std::string sys_path = path("monitor_state.db");
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  write_sample_database(sys_path);
  EXPECT_EQ(check_made_at_open(sys_path), "full");
  // The damage comes after an orderly close, so the mark of that close must no longer count for
  // the file.
  damage_sample_table(sys_path);
  {
    DB db(sys_path);
    EXPECT_FALSE(db.does_table_exist("t")) << "the damaged file was moved aside";
  }
  EXPECT_TRUE(file_exists(sys_path + ".corrupt"));
}

// A run that ends without closing its file (killed, crashed): the next open checks the file whole.
TEST_F(DBTest, AfterARunThatEndedWithoutClosingTheFileTheFullCheckIsMade) {
  // In this style the child starts the test program again and runs this test from its beginning up
  // to EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test_support::DeathTestDir shared;  // the child of the death test finds the same folder
  const std::string sys_path = (shared.path() / "monitor_state.db").string();
  ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, sys_path);
  // The child passes here as well and must find the parent's file, not write a new one. The open
  // and close in the block leave the file closed in order, so the full check at the end can only
  // come from the run that ended early.
  if (!file_exists(sys_path)) {
    write_sample_database(sys_path);
    check_made_at_open(sys_path);
  }
  EXPECT_EXIT(
      {
        DB db(sys_path);
        db.transaction([&] { db.query("INSERT INTO t (name) VALUES ('written by the run that ends')"); });
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  test_support::LogCapture capture;
  DB db(sys_path);
  EXPECT_TRUE(capture.contains("Integrity check: " + sys_path + " passed checks."));
  // 50 sample rows and the one committed before _exit, which ran no destructor and so never closed
  // the DB.
  EXPECT_EQ(sample_rows(db), 51);
}

}  // namespace
}  // namespace quarn
