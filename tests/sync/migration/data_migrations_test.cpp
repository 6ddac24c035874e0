// The migration steps on real SQLite files built at the old layouts: the runner over the steps of
// this release takes them to the current layout (compared with fresh files made from the current declarations) and carries the
// rows over; every step can run again without harm; a rebuild that fails, or that a crash cut
// short, leaves the table as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "db_model/db.h"
#include "db_model/db_model.h"
#include "support/db_schema_dump.h"
#include "support/log_capture.h"
#include "support/migration_test_support.h"
#include "sync/migration/migrations/active_migrations.h"
#include "sync/migration/migration_runner.h"
#include "sync/migration/migrations/migration_15_to_local_item_version3.h"
#include "sync/migration/migrations/migration_17_to_local_item_version4.h"
#include "sync/migration/migrations/migration_32_add_lock_columnsto_quarn_items_again.h"
#include "sync/migration/migrations/migration_40_delete_gslide_files.h"
#include "sync/preferences_manager.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::rows_of;
using test_support::schema_of;

// Helpers write tables of old layouts through plain SQL, the runner or a single step then works on
// the same files, and the outcome is read back as text and compared. The data is spread over three
// databases (sync, monitor state, item status), next to a version file that records how far the
// steps have come. Connections of the tests live in short blocks, so that they are closed before a
// step opens the file. The model families and the shared PreferencesManager outlive a single
// connection and have to be closed or reset before the data is replaced. Failures are injected by
// a rebuild that breaks off half-way and by a stand-alone step that throws.
const std::vector<std::string> kSyncTables = {"item_mapping_between_fs", "local_item", "quarn_item"};
const std::vector<std::string> kMonitorStateTables = {"quarn_echoback_modification", "quarn_scanned_item"};
const std::vector<std::string> kItemStatusTables = {"item_status"};

// Runs the statements in the order the model gives them: the table has to exist before an index on
// it can be created.
void create_table(DB& db, const DBTableModel& model) {
  for (const std::string& statement : model.create_statements()) db.query(statement);
}

// Builds one placeholder for each column, so {"id", "local_id"} gives "(id, local_id) VALUES (?,
// ?)"; the values must come in the order of the columns. Names are put into the SQL text because a
// placeholder can stand for a value but not for a name. The commit makes the row visible to
// connections opened later.
void insert(DB& db, std::string_view table, const std::vector<std::string>& columns, const DBParams& values) {
  std::string names;
  std::string marks;
  for (const std::string& column : columns) {
    names += (names.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  db.insert(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks), values);
  db.commit();
}

// The rows below list their values in exactly this order, so a change here has to be made in them
// as well.
const std::vector<std::string> kLocalItemVersion0Columns = {
    "local_id", "item_type", "parent_item_id", "name", "content_created_at", "content_updated_at", "size", "is_deleted",
    "inode"};
const std::vector<std::string> kQuarnItemVersion0Columns = {
    "quarn_id", "item_type", "parent_item_id", "name", "owner_id", "content_created_at", "content_updated_at",
    "checksum", "size", "is_deleted"};
const std::vector<std::string> kMappingColumns = {"id", "local_id", "quarn_id", "quarn_item_type"};

// An installation whose every table still has its first layout, with a few rows in each. Local
// file 1 has an inode above 2^63 - 1, stored by version 0 as -1; item 2 is a package; items 3 and 7
// (local) and 8 and 9 (cloud only) are ".gslide(s)" files, 4 and 5 only look like them.
void write_version0_installation(const std::string& sync_db, const std::string& monitor_state_db,
                                 const std::string& item_status_db) {
  {
    // The block closes this connection before the next database is written and before a migration
    // opens the file.
    DB db(sync_db);
    create_table(db, LocalItemVersion0::table_model());
    create_table(db, QuarnItemVersion0::table_model());
    create_table(db, ItemMappingBetweenFSVersion0::table_model());
    // Lone.gslide lies in folder 6 and has no mapping, so it has to be found by its name alone;
    // the folder itself must survive.
    const std::vector<DBParams> local_rows = {
        {0, 1, nullptr, "Quarn", 10, 20, 4096, 0, 100},
        {1, 0, 0, "notes.txt", 11, 21, 5, 0, -1},
        {2, 2, 0, "Album.app", 12, 22, 300, 0, 102},
        {3, 0, 0, "Deck.GSLIDES", 13, 23, 7, 0, 103},
        {4, 0, 0, "deck.gslides.txt", 14, 24, 8, 0, 104},
        {5, 0, 0, ".gslide", 15, 25, 9, 0, 105},
        {6, 1, 0, "Sub", 16, 26, 4096, 0, 106},
        {7, 0, 6, "Lone.gslide", 17, 27, 10, 0, 107},
    };
    for (const DBParams& row : local_rows) insert(db, "local_item", kLocalItemVersion0Columns, row);
    // f3 has a local partner, f8 has no mapping at all, and f9 has a mapping whose local side does
    // not exist. Together with local item 7 they cover the ways in which a file to be forgotten
    // can be recorded.
    const std::vector<DBParams> quarn_rows = {
        {"0", 1, nullptr, "", "u1", 1, 2, nullptr, 0, 0},
        {"f1", 0, "0", "notes.txt", "u1", 3, 4, "c1", 5, 0},
        {"f3", 0, "0", "Deck.GSLIDES", "u1", 5, 6, "c3", 7, 0},
        {"f4", 0, "0", "deck.gslides.txt", "u1", 7, 8, "c4", 8, 0},
        {"f8", 0, "0", "Cloud.gslides", "u1", 9, 10, "c8", 11, 0},
        {"f9", 0, "0", "Other.gslide", "u1", 11, 12, "c9", 12, 0},
    };
    for (const DBParams& row : quarn_rows) insert(db, "quarn_item", kQuarnItemVersion0Columns, row);
    // Mapping 5 points to local_id 99, which has no row in local_item: it can be reached just
    // through its cloud side, f9.
    const std::vector<DBParams> mappings = {
        {1, 0, "0", 1}, {2, 1, "f1", 0}, {3, 3, "f3", 0}, {4, 4, "f4", 0}, {5, 99, "f9", 0},
    };
    for (const DBParams& row : mappings) insert(db, "item_mapping_between_fs", kMappingColumns, row);
  }
  {
    DB db(monitor_state_db);
    create_table(db, QuarnEchobackModificationVersion0::table_model());
    create_table(db, QuarnScannedItemVersion0::table_model());
    const std::vector<std::string> echo_columns = {"quarn_id", "item_type", "sequence_id", "updated_fields_json_blob"};
    // This layout has no id column. The ids that the migrated table shows are given out during the
    // migration.
    insert(db, "quarn_echoback_modification", echo_columns, {"f1", 0, 7, "{}"});
    insert(db, "quarn_echoback_modification", echo_columns, {"f3", 0, 8, R"({"name": "x"})"});
    insert(db, "quarn_scanned_item",
           {"quarn_id", "item_type", "scanned_item_type", "parent_quarn_id", "name", "owner_id", "checksum", "size",
            "is_deleted", "syncability", "sequence_id"},
           {"f1", 0, 0, "0", "notes.txt", "u1", "c1", 5, 0, "SYNCABLE", 7});
  }
  {
    DB db(item_status_db);
    create_table(db, ItemStatusVersion0::table_model());
    insert(db, "item_status", {"path", "status", "reason", "timestamp", "last_updated", "source_file_system"},
           {"/home/u/Quarn/notes.txt", 0, nullptr, 1, 2, "local"});
  }
}

// The layout of fresh files made from the current declarations.
std::string fresh_schema(const std::string& sys_path, const std::vector<const DBTableModel*>& models,
                         const std::vector<std::string>& tables) {
  DB db(sys_path);
  for (const DBTableModel* model : models) create_table(db, *model);
  return schema_of(db, tables);
}

class DataMigrationsTest : public test_support::MigrationTest {
 protected:
  // The shared instance lives as long as the process, so it is reset before and after a test to
  // keep the preferences of one installation from showing up in the next.
  DataMigrationsTest() { PreferencesManager::reset_shared_instance(); }
  ~DataMigrationsTest() override { PreferencesManager::reset_shared_instance(); }

  // Removes every file of the installation, with nothing left open on them.
  void wipe_data() {
    // Closing comes before removing: an open connection would go on working with the unlinked file
    // while new data was written to a fresh file at the same path.
    test_support::close_all_db_families();
    PreferencesManager::reset_shared_instance();
    std::filesystem::remove_all(dir_ / "data");
  }

  void write_old_installation() { write_version0_installation(sync_db(), monitor_state_db(), item_status_db()); }

  // Schema and rows of every migrated table.
  static std::string dump_all() {
    // The result is plain text holding layouts as well as rows, so two states of the installation
    // can be compared with a single string comparison.
    std::string text;
    {
      DB db(sync_db());
      text += schema_of(db, kSyncTables) + rows_of(db, kSyncTables);
    }
    {
      DB db(monitor_state_db());
      text += schema_of(db, kMonitorStateTables) + rows_of(db, kMonitorStateTables);
    }
    {
      DB db(item_status_db());
      text += schema_of(db, kItemStatusTables) + rows_of(db, kItemStatusTables);
    }
    return text;
  }

  // Opens a connection of its own for the one query, so the answer comes from what has been
  // committed to the file and not from the state of a model.
  static std::vector<UnicodeIndexableRow> fetch(const std::string& sys_path, const std::string& sql) {
    DB db(sys_path);
    return db.fetch_all(sql);
  }

  // The file gets a name of its own, which keeps the current tables apart from the migrated ones
  // they are compared with.
  std::string golden(const std::string& name, const std::vector<const DBTableModel*>& models,
                     const std::vector<std::string>& tables) {
    return fresh_schema(path(name), models, tables);
  }
};

TEST_F(DataMigrationsTest, AFirstLayoutInstallationReachesTheCurrentLayoutWithItsRows) {
  write_old_installation();
  // A dotted text instead of a step number. The steps start from the first one, as the version-0
  // tables require, and the file then holds the number of the last step, 40.
  write_version_file("4.0.1234");
  MigrationRunner(active_migrations()).run_required_migrations();
  EXPECT_EQ(version_file_content(), "40");

  {
    DB db(sync_db());
    EXPECT_EQ(schema_of(db, kSyncTables),
              golden("fresh-sync.db",
                     {&LocalItemCurrentVersion::table_model(), &QuarnItemCurrentVersion::table_model(),
                      &ItemMappingBetweenFSCurrentVersion::table_model()},
                     kSyncTables));
    // A rebuild sets the old table aside under this name; one left behind would mean that the
    // rebuild did not finish.
    EXPECT_FALSE(db.does_table_exist("local_item_old"));
    EXPECT_FALSE(db.does_table_exist("quarn_item_old"));
  }
  {
    DB db(monitor_state_db());
    EXPECT_EQ(schema_of(db, kMonitorStateTables),
              golden("fresh-monitor_state.db",
                     {&QuarnEchobackModificationCurrentVersion::table_model(),
                      &QuarnScannedItemCurrentVersion::table_model()},
                     kMonitorStateTables));
  }
  {
    // The added column carries NOT NULL DEFAULT 0, which the declaration of a fresh file does not.
    std::string expected = golden("fresh-item_status.db", {&ItemStatusCurrentVersion::table_model()}, kItemStatusTables);
    const std::string fresh_line = "  lock_owner INTEGER\n";
    // Has to stop the test here: with npos as position the replace below would throw
    // std::out_of_range instead of reporting a changed declaration.
    ASSERT_NE(expected.find(fresh_line), std::string::npos);
    expected.replace(expected.find(fresh_line), fresh_line.size(), "  lock_owner INTEGER NOT NULL\n");
    DB db(item_status_db());
    EXPECT_EQ(schema_of(db, kItemStatusTables), expected);
  }

  // local_item: inodes as decimal text (-1 was 2^63), the package became a folder, folders have no
  // size or modification time, Deck.GSLIDES and Lone.gslide are forgotten.
  std::string local;
  // typeof(inode) is selected because an integer 100 and a text '100' look the same once
  // formatted.
  for (const auto& row : fetch(sync_db(), "SELECT local_id, native_item_type, name, size, content_updated_at, inode, "
                                          "typeof(inode), checksum FROM local_item ORDER BY local_id")) {
    local += fmt::format("{} {} {} {} {} {} {} {}\n", row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]);
  }
  // Album.app went in with type 2, size 300 and time 22 and comes out with 1, 0 and 0. Ids 3 and 7
  // are gone, while 4 stays because its extension is .txt, and 5 because a name that is nothing
  // but ".gslide" has no extension.
  EXPECT_EQ(local,
            "0 1 Quarn 0 0 100 text None\n"
            "1 0 notes.txt 5 21 9223372036854775808 text None\n"
            "2 1 Album.app 0 0 102 text None\n"
            "4 0 deck.gslides.txt 8 24 104 text None\n"
            "5 0 .gslide 9 25 105 text None\n"
            "6 1 Sub 0 0 106 text None\n");

  std::string quarn;
  for (const auto& row : fetch(sync_db(), "SELECT quarn_id, name, checksum, size, lock_id, lock_owner_id FROM "
                                          "quarn_item ORDER BY quarn_id")) {
    quarn += fmt::format("{} {} {} {} {} {}\n", row[0], row[1], row[2], row[3], row[4], row[5]);
  }
  // The root has an empty name, hence the two blanks after its id. f3, f8 and f9 are gone, whether
  // they were mapped or not, and the new lock columns are null in the rows carried over.
  EXPECT_EQ(quarn,
            "0  None 0 None None\n"
            "f1 notes.txt c1 5 None None\n"
            "f4 deck.gslides.txt c4 8 None None\n");

  std::string mappings;
  for (const auto& row : fetch(sync_db(), "SELECT id, local_id, quarn_id FROM item_mapping_between_fs ORDER BY id")) {
    mappings += fmt::format("{} {} {}\n", row[0], row[1], row[2]);
  }
  // Mapping 3 went with the pair 3 and f3, mapping 5 with f9. The remaining rows keep their ids,
  // so 4 is not moved up to 3.
  EXPECT_EQ(mappings, "1 0 0\n2 1 f1\n4 4 f4\n");

  // Echoes got row ids, and one item may now have two echoes with one sequence id.
  {
    DB db(monitor_state_db());
    std::string echoes;
    for (const auto& row : db.fetch_all("SELECT id, quarn_id, sequence_id, updated_fields_json_blob FROM "
                                        "quarn_echoback_modification ORDER BY id")) {
      echoes += fmt::format("{} {} {} {}\n", row[0], row[1], row[2], row[3]);
    }
    // The echo of f3 is kept although the item itself has been deleted from quarn_item.
    EXPECT_EQ(echoes, "1 f1 7 {}\n2 f3 8 {\"name\": \"x\"}\n");
    EXPECT_NO_THROW(insert(db, "quarn_echoback_modification",
                           {"quarn_id", "item_type", "sequence_id", "updated_fields_json_blob"}, {"f1", 0, 7, "{}"}));
    const auto scanned = db.fetch_all("SELECT name, lock_id, lock_owner_id FROM quarn_scanned_item");
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0][0], DBValue("notes.txt"));
    EXPECT_TRUE(scanned[0][1].is_null());
  }
  const auto statuses = fetch(item_status_db(), "SELECT path, lock_owner FROM item_status");
  ASSERT_EQ(statuses.size(), 1u);
  // The row existed before the column, so it takes the column's default 0; the lock columns of
  // quarn_scanned_item above are null instead.
  EXPECT_EQ(statuses[0][1], DBValue(0));
}

TEST_F(DataMigrationsTest, EveryStepRunTwiceGivesWhatOneRunGives) {
  write_old_installation();
  write_version_file("4.0.1234");
  MigrationRunner(active_migrations()).run_required_migrations();
  // The reference: the state after one ordinary run, kept as text because the files are removed
  // next.
  const std::string once = dump_all();

  wipe_data();
  write_old_installation();
  // Here no version file is written and the steps are run directly, each one twice in a row before
  // the next. That is harder than repeating the whole sequence, because a step meets the layout it
  // has just produced itself.
  for (const MigrationFactory& factory : active_migrations()) {
    for (int run = 0; run < 2; ++run) {
      // Both runs get a new object from the factory, so nothing the first run kept in memory can
      // make the second one pass.
      const std::unique_ptr<Migration> step = factory();
      SCOPED_TRACE(fmt::format("{} run {}", step->to_string(), run + 1));
      ASSERT_NO_THROW(MigrationRunner::run(*step));
    }
  }
  EXPECT_EQ(dump_all(), once);
}

TEST_F(DataMigrationsTest, ALostOrDamagedVersionFileOverCurrentDataChangesNothing) {
  write_old_installation();
  write_version_file("4.0.1234");
  MigrationRunner(active_migrations()).run_required_migrations();
  const std::string migrated = dump_all();

  // Lost: the steps above 18 run again over current tables.
  std::filesystem::remove(version_file());
  ASSERT_NO_THROW(MigrationRunner(active_migrations()).run_required_migrations());
  EXPECT_EQ(version_file_content(), "40");
  EXPECT_EQ(dump_all(), migrated);

  // Damaged: every step runs again.
  write_version_file(std::string("\0\0", 2));
  ASSERT_NO_THROW(MigrationRunner(active_migrations()).run_required_migrations());
  EXPECT_EQ(version_file_content(), "40");
  EXPECT_EQ(dump_all(), migrated);
}

// A local_item table at its version-3 layout (with the parent index), three rows.
void write_local_item_version3(const std::string& sync_db, const std::string& table_name = "local_item") {
  DB db(sync_db);
  std::string create = LocalItemVersion3::table_model().create_statements().front();
  if (table_name != "local_item") {
    // Replaces the first occurrence, the table name in the CREATE TABLE statement.
    create.replace(create.find("local_item"), std::string("local_item").size(), table_name);
  } else {
    create_table(db, ItemMappingBetweenFSVersion0::table_model());
  }
  db.query(create);
  // The last statement creates the parent index. It refers to local_item by name, so it is left
  // out for a renamed table.
  if (table_name == "local_item") db.query(LocalItemVersion3::table_model().create_statements().back());
  const std::vector<std::string> columns = {"local_id", "item_type", "parent_item_id", "name", "content_created_at",
                                            "content_updated_at", "size", "is_deleted", "inode", "checksum"};
  // One row of each type: a folder (1), a file (0) and a package (2), the last being the one that
  // step 18 converts.
  insert(db, table_name, columns, {0, 1, nullptr, "Quarn", 1, 2, 0, 0, "100", nullptr});
  insert(db, table_name, columns, {1, 0, 0, "a.txt", 3, 4, 5, 0, "101", "ca"});
  insert(db, table_name, columns, {2, 2, 0, "Pkg.app", 5, 6, 7, 0, "102", "cp"});
}

// Reads the columns by SELECT * and prints their names, so a renamed, added or moved column shows
// up as well as a changed value. repr keeps a text '100' apart from a number and a null apart from
// an empty text.
std::string local_items_of(const std::string& sync_db) {
  DB db(sync_db);
  std::string text;
  for (const auto& row : db.fetch_all("SELECT * FROM local_item ORDER BY local_id")) {
    for (std::size_t i = 0; i < row.size(); ++i) text += fmt::format("{}={} ", row.keys()[i], row[i].repr());
    text += "\n";
  }
  return text;
}

// What `local_items_of` gives for the rows of `write_local_item_version3` after step 17 (item_type
// became native_item_type) and 18 (the package became a folder); with step 30 the folders have no
// size or modification time.
std::string converted_local_items(bool folder_fields_zeroed) {
  return fmt::format(
      "local_id=0 native_item_type=1 parent_item_id=None name='Quarn' content_created_at=1 "
      "content_updated_at={} size=0 is_deleted=0 inode='100' checksum=None \n"
      "local_id=1 native_item_type=0 parent_item_id=0 name='a.txt' content_created_at=3 "
      "content_updated_at=4 size=5 is_deleted=0 inode='101' checksum='ca' \n"
      "local_id=2 native_item_type=1 parent_item_id=0 name='Pkg.app' content_created_at=5 "
      "content_updated_at={} size={} is_deleted=0 inode='102' checksum='cp' \n",
      folder_fields_zeroed ? 0 : 2, folder_fields_zeroed ? 0 : 6, folder_fields_zeroed ? 0 : 7);
}

// Rebuilds local_item like step 17, but fails once some rows are in the new table: by an error of
// the step, or by a failing statement.
class FailingRebuild : public DBMigration {
 public:
  // The first two leave the step through an exception and so let the rebuild clean up;
  // PROCESS_DIES gives no code in this process a chance to do so.
  enum class Failure { THROW_IN_BODY, FAILING_STATEMENT, PROCESS_DIES };
  FailingRebuild(std::string sys_path, Failure failure)
      : DBMigration(std::move(sys_path), {"local_item"}, DBModel::family(), "local_item"), failure_(failure) {}
  // The step number comes from the name. Being number 17, the step is due when the version file
  // says 16.
  std::string class_name() const override { return "Migration_17_FailingRebuild"; }
  std::string module_name() const override { return "migration_17_failing_rebuild"; }
  void up() override {
    rename_to_tmp_then_cleanup(LocalItemVersion3::table_model(), [this] {
      LocalItemVersion4::init_class();
      const auto rows = LocalItemVersion3::find_all();
      // The first row is carried over before any of the failures, so a rebuild that was not undone
      // would leave a new table with one row of three.
      carry_row_over(rows.at(0), LocalItemVersion4::model_class(), {{"item_type", "native_item_type"}});
      if (failure_ == Failure::THROW_IN_BODY) throw std::runtime_error("injected failure");
      // _exit runs no destructors and no exit handlers, so the open transaction is neither
      // committed nor rolled back. Status 0 tells the parent that the process ended at exactly
      // this point.
      if (failure_ == Failure::PROCESS_DIES) ::_exit(0);
      int calls = 0;
      // The lambda keeps its own count, which is why it is mutable: the first statement after this
      // line gets error 19, later ones get 0 and go through, including those needed to undo the
      // rebuild.
      database()->set_fault_injector([calls](std::string_view) mutable { return ++calls == 1 ? 19 /*SQLITE_CONSTRAINT*/ : 0; });
      carry_row_over(rows.at(1), LocalItemVersion4::model_class(), {{"item_type", "native_item_type"}});
    });
  }

 private:
  Failure failure_;
};

TEST_F(DataMigrationsTest, AFailedRebuildLeavesTheTableAsItWasAndTheNextStartRebuildsIt) {
  // PROCESS_DIES is not in this list, as it would end the test program itself; the fork test below
  // covers it.
  for (const auto failure : {FailingRebuild::Failure::THROW_IN_BODY, FailingRebuild::Failure::FAILING_STATEMENT}) {
    SCOPED_TRACE(failure == FailingRebuild::Failure::THROW_IN_BODY ? "error in the step" : "failing statement");
    // The second round would otherwise start from the tables that the first one has fully
    // migrated.
    wipe_data();
    write_local_item_version3(sync_db());
    write_version_file("16");
    std::string before_schema;
    {
      DB db(sync_db());
      before_schema = schema_of(db, {"local_item"});
    }
    const std::string before_rows = local_items_of(sync_db());

    std::vector<MigrationFactory> failing = {
        [this, failure] { return std::make_unique<FailingRebuild>(sync_db(), failure); }};
    EXPECT_ANY_THROW(MigrationRunner(std::move(failing)).run_required_migrations());
    // The step works through the model family, and its connection may still be open after the
    // exception. It is closed so that the checks read the file through connections of their own.
    DBModel::close();
    // A failed step must not be recorded, or the next start would pass over it and leave the old
    // layout in place.
    EXPECT_EQ(version_file_content(), "16");
    {
      DB db(sync_db());
      EXPECT_EQ(schema_of(db, {"local_item"}), before_schema);
      EXPECT_FALSE(db.does_table_exist("local_item_old"));
    }
    EXPECT_EQ(local_items_of(sync_db()), before_rows);

    // The second start uses the real steps on the same file. It has to begin with 17 again and
    // finds the version-3 table it expects.
    MigrationRunner(active_migrations()).run_required_migrations();
    EXPECT_EQ(version_file_content(), "40");
    EXPECT_EQ(local_items_of(sync_db()), converted_local_items(true));
  }
}

TEST_F(DataMigrationsTest, AProcessThatDiesInTheMiddleOfARebuildLeavesTheTableAsItWas) {
  write_local_item_version3(sync_db());
  std::string before_schema;
  {
    DB db(sync_db());
    before_schema = schema_of(db, {"local_item"});
  }
  const std::string before_rows = local_items_of(sync_db());

  // The connections used above are closed by now, which matters because an SQLite connection must
  // not be carried across a fork.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(60);  // whatever happens, the child ends: any end in the middle of the rebuild is a crash
    // An exception must not leave this block, or the child would go on running the tests as a
    // second copy of the program. Whether the step returns or throws, the child then ends with
    // status 3.
    try {
      FailingRebuild step(sync_db(), FailingRebuild::Failure::PROCESS_DIES);
      MigrationRunner::run(step);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 comes just from the _exit inside the rebuild. A step that finished or threw gives 3,
  // and the alarm ends the child by a signal, so either would fail here instead of passing for a
  // crash.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // When the file is next read, SQLite discards what the dead process had not committed; no code
  // of the migration takes part in that.
  DB db(sync_db());
  EXPECT_EQ(schema_of(db, {"local_item"}), before_schema);
  EXPECT_FALSE(db.does_table_exist("local_item_old"));
  db.close();
  EXPECT_EQ(local_items_of(sync_db()), before_rows);
}

// The steps of this release, with step `failing` replaced by one that fails in its `up`.
std::vector<MigrationFactory> release_failing_at(std::int64_t failing) {
  class FailingStep : public Migration {
   public:
    FailingStep(std::string class_name, std::string module_name)
        : class_name_(std::move(class_name)), module_name_(std::move(module_name)) {}
    std::string class_name() const override { return class_name_; }
    std::string module_name() const override { return module_name_; }
    // Throws before touching any data, so what is found afterwards is the work of the steps before
    // it.
    void up() override { throw std::runtime_error("injected failure"); }

   private:
    std::string class_name_;
    std::string module_name_;
  };
  std::vector<MigrationFactory> steps;
  for (MigrationFactory& factory : active_migrations()) {
    // Built just to ask for its version and names; the runner later gets its own object from the
    // factory.
    const std::unique_ptr<Migration> step = factory();
    if (step->get_migration_version() != failing) {
      steps.push_back(std::move(factory));
      continue;
    }
    // The names are copied into the lambda because step is destroyed at the end of this round,
    // while the runner calls the factory later. They carry the number, so the replacement takes
    // the same place in the order.
    steps.push_back([class_name = step->class_name(), module_name = step->module_name()] {
      return std::make_unique<FailingStep>(class_name, module_name);
    });
  }
  return steps;
}

TEST_F(DataMigrationsTest, EveryStepOfTheReleaseIsBuiltAndAFailureInTheMiddleResumesThere) {
  for (const MigrationFactory& factory : active_migrations()) EXPECT_TRUE(factory()->is_built()) << factory()->to_string();

  write_local_item_version3(sync_db());
  // With 16 recorded, 17 is the first step due, which fits the version-3 local_item written above.
  write_version_file("16");
  {
    // This capture ends with its block, so the messages of the first start cannot satisfy or spoil
    // the checks on the second.
    test_support::LogCapture capture;
    EXPECT_THROW(MigrationRunner(release_failing_at(25)).run_required_migrations(), std::runtime_error);
    test_support::close_all_db_families();
    // 17 to 24 ran and are recorded; the failed step and those after it wait for the next start.
    EXPECT_EQ(version_file_content(), "24");
    EXPECT_TRUE(capture.contains("Migration version 24 persisted."));
    EXPECT_FALSE(capture.contains("Running migration Migration_26"));
  }
  // Steps 17 and 18 have run but 30 has not, so the folders still have their times 2 and 6 and
  // Pkg.app its size 7.
  EXPECT_EQ(local_items_of(sync_db()), converted_local_items(false));

  test_support::LogCapture capture;
  MigrationRunner(active_migrations()).run_required_migrations();
  EXPECT_EQ(version_file_content(), "40");
  // Step 24 is recorded and must not start again; the run resumes with 25, the step that failed.
  EXPECT_FALSE(capture.contains("Running migration Migration_24"));
  EXPECT_TRUE(capture.contains("Running migration Migration_25"));
  // Step 30 ran this time: folders have no size or modification time.
  EXPECT_EQ(local_items_of(sync_db()), converted_local_items(true));
}

TEST_F(DataMigrationsTest, ALeftoverOldTableIsRestoredAndRebuiltAtTheNextRun) {
  // A crash of an earlier release in the middle of step 17: the complete version-3 table lies under
  // local_item_old and a new local_item holds part of the rows.
  write_local_item_version3(sync_db(), "local_item_old");
  {
    DB db(sync_db());
    create_table(db, ItemMappingBetweenFSVersion0::table_model());
    create_table(db, LocalItemVersion4::table_model());
    // Just one of the three rows has reached the new table, so it can be told apart from the
    // complete old one.
    insert(db, "local_item", {"local_id", "native_item_type", "name", "inode"}, {0, 1, "Quarn", "100"});
  }
  write_version_file("16");
  MigrationRunner(active_migrations()).run_required_migrations();
  EXPECT_EQ(version_file_content(), "40");
  DB db(sync_db());
  EXPECT_FALSE(db.does_table_exist("local_item_old"));
  // Three rows mean that local_item_old was taken as the source: keeping the partial table would
  // give one row.
  EXPECT_EQ(db.fetch_all("SELECT count(*) FROM local_item")[0][0], DBValue(3));
  EXPECT_EQ(schema_of(db, {"local_item"}),
            golden("fresh-sync.db", {&LocalItemCurrentVersion::table_model()}, {"local_item"}));
}

TEST_F(DataMigrationsTest, ARebuildKeepsTheIndexesOfTheNewLayout) {
  // The old table's index keeps its name when the table is renamed; the new table must still get it.
  write_local_item_version3(sync_db());
  // Just step 17 runs, so no later step could add an index that it had lost. The layout it leaves
  // in local_item is already the current one.
  Migration_17_ToLocalItemVersion4 step17;
  MigrationRunner::run(step17);
  DB db(sync_db());
  // Index names are unique within an SQLite database, so the name has to be freed from the renamed
  // table before the new one can use it. The comparison includes the index and would show its
  // loss.
  EXPECT_EQ(schema_of(db, {"local_item"}),
            golden("fresh-sync.db", {&LocalItemCurrentVersion::table_model()}, {"local_item"}));
}

TEST_F(DataMigrationsTest, ColumnStepsRespectTheirPreflightAndTheColumnsPresent) {
  {
    // No local_item: step 15 is skipped and counts as applied; the table is not created.
    DB db(sync_db());
    create_table(db, QuarnItemCurrentVersion::table_model());
  }
  Migration_15_ToLocalItemVersion3 step15;
  EXPECT_FALSE(step15.preflight());
  // preflight and postflight are called directly, without up; neither may create an empty
  // local_item, which the next block checks.
  step15.postflight(false);
  {
    DB db(sync_db());
    EXPECT_FALSE(db.does_table_exist("local_item"));
  }
  // quarn_item already has lock_id: step 32 changes nothing.
  std::string before;
  {
    DB db(sync_db());
    // Taken after the step 15 part, so the comparison below shows the effect of step 32 alone.
    // Adding a column that exists is an error in SQLite, so the step has to look at the columns
    // first.
    before = schema_of(db);
  }
  Migration_32_AddLockColumnstoQuarnItemsAgain step32;
  MigrationRunner::run(step32);
  DB db(sync_db());
  EXPECT_EQ(schema_of(db), before);
}

TEST(GSlideExtension, IsComparedAfterFullCaseFolding) {
  struct Case {
    std::string name;
    bool expected;
  };
  // The extension is what follows the last dot, provided something other than dots stands before
  // it: ".gslide" and "..gslides" therefore have none. "x.gslidess" and "x.gslid" show that it is
  // compared as a whole and not by its beginning. The name with U+017F becomes "c.gslides" by
  // folding, which lower-casing of ASCII letters would miss.
  const std::vector<Case> cases = {
      {"Deck.GSLIDES", true},        {"a.gslide", true},     {"b.GSlide", true},
      {"c.gslide\xC5\xBF", true},  // U+017F LATIN SMALL LETTER LONG S folds to "s"
      {"deck.gslides.txt", false},   {".gslide", false},     {"..gslides", false},
      {"x.gslidess", false},         {"gslide", false},      {"x.gslid", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_gslide_extension(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace quarn
