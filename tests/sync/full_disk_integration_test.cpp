// A disk without room for the write, on a small tmpfs of its own holding the application's data
// folder: a migration step and a preference write must fail as a whole and say so, never record as
// done what SQLite rolled back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db_model/db.h"
#include "db_model/db_model.h"
#include "support/log_capture.h"
#include "support/migration_test_support.h"
#include "support/small_tmpfs.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/active_migrations.h"
#include "sync/preferences_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {
namespace {

using test_support::MigrationTest;

// Runs real SQLite writes on a small tmpfs filled until almost no room is left, then frees the
// space and repeats the same write. The constructor points the data folder and the sync database
// there only if the mount worked; otherwise each test skips itself first. Members are destroyed in
// reverse order, so the two overrides are undone before the disk goes away. Both tests follow one
// path: prepare data with room, fill, expect a SQLite error and unchanged state, release, succeed.
class FullDiskTest : public MigrationTest {
 protected:
  FullDiskTest() {
    if (disk_.mounted()) {
      data_home_.emplace("XDG_DATA_HOME", (disk_ / "data").string());
      location_.emplace(DBFileKind::DATABASE_FILE, sync_db());
    }
  }

  test_support::SmallTmpfs disk_;
  std::optional<test_support::ScopedEnvironmentVariable> data_home_;
  std::optional<test_support::ScopedDBFileLocation> location_;
};

std::int64_t count_rows(DB& db, std::string_view table) { return db.select_aggregate(table, "COUNT(*)").as_int64(); }

TEST_F(FullDiskTest, AMigrationStepThatDoesNotFitIsNotRecordedAndRunsAgainWithRoom) {
  QUARN_SKIP_UNLESS_TMPFS(disk_);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 4);
  {
    // local_item at its version-3 layout with about 400 KiB of rows, for step 17 to rebuild.
    std::filesystem::create_directories(std::filesystem::path(sync_db()).parent_path());
    DB db(sync_db());
    for (const std::string& statement : LocalItemVersion3::table_model().create_statements()) db.query(statement);
    // The recursion stops at i = 3000, giving ids 1 to 3000. Each name has 72 characters (12 for
    // "file-000001-", 60 for the hex of 30 random bytes), so the names alone take about 210 KiB,
    // far beyond the 32 KiB left later.
    db.insert(
        "INSERT INTO local_item (local_id, item_type, parent_item_id, name, content_created_at, content_updated_at, "
        "size, is_deleted, inode, checksum) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "3000) SELECT i, 0, 0, printf('file-%06d-%s', i, hex(randomblob(30))), i, i, i, 0, i, NULL FROM n");
    db.commit();
  }
  // Version 16 makes step 17 the first one due.
  write_version_file("16");
  disk_.fill_leaving(32 * 1024);

  {
    test_support::LogCapture capture;
    // A try block instead of EXPECT_THROW, because the error code must be checked too: another
    // SQLite failure, such as a lock, would not prove the disk was full.
    try {
      MigrationRunner(active_migrations()).run_required_migrations();
      ADD_FAILURE() << "the migration was reported as done";
    } catch (const SQLiteOperationalError& error) {
      EXPECT_EQ(error.primary_code(), SQLITE_FULL) << error.what();
    }
    EXPECT_FALSE(capture.contains("succeeded after"));
    EXPECT_FALSE(capture.contains("Migration version 17 persisted."));
  }
  test_support::close_all_db_families();
  EXPECT_EQ(version_file_content(), "16");
  {
    DB db(sync_db());
    // The old column present, the new one absent and no local_item_old table together show that no
    // half of the rebuild survived.
    EXPECT_TRUE(db.has_column("local_item", "item_type"));
    EXPECT_FALSE(db.has_column("local_item", "native_item_type"));
    EXPECT_FALSE(db.does_table_exist("local_item_old"));
    EXPECT_EQ(count_rows(db, "local_item"), 3000);
  }

  // With room again the next start runs the step.
  disk_.release_filler();
  MigrationRunner(active_migrations()).run_required_migrations();
  test_support::close_all_db_families();
  // The run does not stop at 17; the later steps follow up to 40.
  EXPECT_EQ(version_file_content(), "40");
  DB db(sync_db());
  EXPECT_TRUE(db.has_column("local_item", "native_item_type"));
  EXPECT_EQ(count_rows(db, "local_item"), 3000);
}

TEST_F(FullDiskTest, APreferenceThatDoesNotFitIsNeitherCachedNorAnnounced) {
  QUARN_SKIP_UNLESS_TMPFS(disk_);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 4);
  std::vector<PreferenceKey> announced;
  PreferencesManager::set_change_announcer([&](PreferenceKey key, const PreferenceValue&) { announced.push_back(key); });
  // The announcer is static and its lambda refers to the local vector, so it must be reset on
  // every exit. Declared after the vector, this guard is destroyed before it.
  struct RestoreAnnouncer {
    ~RestoreAnnouncer() { PreferencesManager::set_change_announcer(nullptr); }
  } restore_announcer;

  std::filesystem::create_directories(std::filesystem::path(sync_db()).parent_path());
  PreferencesManager manager(sync_db());
  manager.set(PreferenceKey::DISPLAY_USER_NAME, "Ann");
  // Drops the announcement for "Ann", so that later entries can only come from the large value.
  announced.clear();
  disk_.fill_leaving(32 * 1024);

  const std::string large(300 * 1024, 'n');
  EXPECT_THROW(manager.set(PreferenceKey::DISPLAY_USER_NAME, large), SQLiteOperationalError);
  EXPECT_EQ(manager.get(PreferenceKey::DISPLAY_USER_NAME), PreferenceValue("Ann"));
  EXPECT_TRUE(announced.empty());
  // The file holds what it held (read with room again: opening it needs some).
  disk_.release_filler();
  // Without emptying the cache, the next get could be answered from memory and prove nothing about
  // the file.
  manager.clear_cache();
  manager.close();
  EXPECT_EQ(manager.get(PreferenceKey::DISPLAY_USER_NAME), PreferenceValue("Ann"));

  manager.set(PreferenceKey::DISPLAY_USER_NAME, large);
  manager.clear_cache();
  manager.close();
  EXPECT_EQ(manager.get(PreferenceKey::DISPLAY_USER_NAME), PreferenceValue(large));
  // Two attempts to set the large value, one announcement: only the stored one counts.
  EXPECT_EQ(announced.size(), 1u);
}

}  // namespace
}  // namespace quarn
