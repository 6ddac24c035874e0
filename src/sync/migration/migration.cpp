/*
 * Reads a step's number out of its names and gives database steps their tools: opening and closing
 * the file, adding columns, and rebuilding a table at a new layout. A database step passes through
 * preflight, which opens the family's database, then its own work, then postflight, which closes
 * it; the helpers in between reach the database through the family and throw ValueError while it
 * is closed. A rebuild sets the old table aside as "<table>_old", lets the new class create its
 * own, copies the rows one at a time and drops the old table, all in one schema transaction. The
 * same suffix lets a later preflight find what an unfinished rebuild left behind.
 */
#include "sync/migration/migration.h"

#include <charconv>
#include <regex>

#include <fmt/ranges.h>

#include "desktop_utils/quarn_verify.h"
#include "log/log.h"

namespace quarn {
namespace {

// The number in `name` when it matches `pattern` exactly once (the whole name), else ValueError.
std::int64_t number_in_name(std::string_view name, const std::regex& pattern, std::string_view error_template) {
  // The match holds iterators into this string, so the copy has to live until the digits have been
  // taken out.
  const std::string text(name);
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) throw ValueError(fmt::format(fmt::runtime(error_template), name));
  const std::string digits = match[1].str();
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The pattern admits digits alone, so what can still fail here is a number too large for 64
  // bits, such as twenty nines in a row; it is reported as a malformed name.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw ValueError(fmt::format(fmt::runtime(error_template), name));
  }
  return number;
}

// The rebuild and the recovery in preflight must agree on this name, or a leftover table would not
// be found.
std::string old_table_name(std::string_view table) { return std::string(table) + "_old"; }

}  // namespace

std::int64_t migration_version_from_names(std::string_view class_name, std::string_view module_name) {
  static const std::regex class_pattern("Migration_([0-9]+)_[A-Za-z0-9]+");
  static const std::regex module_pattern("migration_([0-9]+)_[a-z0-9_]+");
  const std::int64_t class_version = number_in_name(class_name, class_pattern, "Migration class name is invalid: {}.");
  const std::int64_t module_version =
      number_in_name(module_name, module_pattern, "Migration module name is invalid: {}.");
  // The numbers are compared, not their text: "Migration_024_Foo" and "migration_24_foo" both give
  // 24 and agree.
  if (class_version != module_version) throw ValueError("Migration version should be the same in module and class.");
  return class_version;
}

std::int64_t Migration::get_migration_version() const {
  return migration_version_from_names(class_name(), module_name());
}

// Returning normally is what lets the runner record the step as applied and go on to the next one.
void OtherPlatformMigration::up() { QLOG_DEBUG("Migration {} does not apply on this platform", class_name()); }

// -----------------------------------------------------------------------------------------------------

DBMigration::DBMigration(std::string db_sys_path, std::vector<std::string> preexisting_table_names,
                         DBModelFamily& db_model_base, std::string rebuilt_table_name)
    : db_sys_path_(std::move(db_sys_path)),
      preexisting_table_names_(std::move(preexisting_table_names)),
      family_(db_model_base),
      rebuilt_table_name_(std::move(rebuilt_table_name)) {
  // The member is tested, not the parameter, which has been moved from by now.
  if (db_sys_path_.empty()) throw ValueError("The path of the database to migrate must be given (db_sys_path).");
}

void DBMigration::open_database() { family_.init(db_sys_path_, {}); }

std::shared_ptr<DB> DBMigration::database() const {
  std::shared_ptr<DB> db = family_.db_if_open();
  if (!db) throw ValueError("A database only existing within the context of an open_database() call.");
  return db;
}

bool DBMigration::preflight() {
  open_database();
  // This must come before the table check: when only "<table>_old" is left, the check would find
  // no table and the step would be passed over with its rows still under the old name.
  if (!rebuilt_table_name_.empty()) restore_leftover_old_table();
  if (preexisting_table_names_.empty()) return true;
  const std::shared_ptr<DB> db = database();
  for (const std::string& table : preexisting_table_names_) {
    if (db->does_table_exist(table)) return true;
  }
  QLOG_WARNING("None of the tables {} exist, so no migration will take place", preexisting_table_names_);
  return false;
}

// The flag makes no difference, because preflight has opened the database even when it returns
// false.
void DBMigration::postflight(bool /*migration_was_executed*/) { family_.close(); }

void DBMigration::restore_leftover_old_table() {
  const std::string table = rebuilt_table_name_;
  const std::string old_table = old_table_name(table);
  const std::shared_ptr<DB> db = database();
  if (!db->does_table_exist(old_table)) return;
  QLOG_WARNING("Found the table {} left by an unfinished rebuild; restoring it as {}", old_table, table);
  // The "_old" table is taken as the one with the full data: if both "t" and "t_old" exist, "t" is
  // dropped and "t_old" becomes "t". One transaction keeps a failure between the two statements
  // from leaving neither name in place.
  in_one_transaction([&] {
    db->query(fmt::format("DROP TABLE IF EXISTS {}", DB::quote_identifier(table)));
    db->query(fmt::format("ALTER TABLE {} RENAME TO {}", DB::quote_identifier(old_table), DB::quote_identifier(table)));
  });
}

void DBMigration::in_one_transaction(const std::function<void()>& body) { database()->schema_transaction(body); }

void DBMigration::rename_to_tmp_then_cleanup(DBTableModel& old_model, const std::function<void()>& body) {
  const std::shared_ptr<DB> db = database();
  const std::string table = old_model.table_name();
  const std::string old_table = old_table_name(table);
  // Points the old declaration back at its normal table name on every way out, error included; the
  // declaration outlives this call.
  struct RestoreName {
    DBTableModel& model;
    ~RestoreName() { model.restore_table_name(); }
  };
  db->schema_transaction([&] {
    QLOG_INFO("Renaming the existing table to its temp location {}", old_table);
    db->query(fmt::format("ALTER TABLE {} RENAME TO {}", DB::quote_identifier(table), DB::quote_identifier(old_table)));
    // Indexes keep their names when their table is renamed: drop the old table's own ones so that
    // the new layout's indexes are created (and survive the drop of the old table).
    for (const auto& row : db->select("sqlite_master", {"name"}, "type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                                      {DBValue(old_table)})) {
      // SQLite's own indexes for UNIQUE and PRIMARY KEY constraints have a null "sql" and cannot
      // be dropped by name, so the query leaves them out.
      db->query(fmt::format("DROP INDEX {}", DB::quote_identifier(row[0].as_text())));
    }
    RestoreName restore_name{old_model};
    old_model.set_table_name(old_table);
    try {
      body();
    } catch (...) {
      QLOG_ERROR("Moving the table {} back to {} because of an unexpected error", old_table, table);
      // The rollback that follows undoes the rebuild; this also covers a failure that SQLite itself
      // already rolled back (then the "_old" table is gone and nothing here may touch the table).
      try {
        if (db->does_table_exist(old_table)) {
          // The half-built table must go first, since a rename to a name in use fails.
          db->query(fmt::format("DROP TABLE IF EXISTS {}", DB::quote_identifier(table)));
          db->query(
              fmt::format("ALTER TABLE {} RENAME TO {}", DB::quote_identifier(old_table), DB::quote_identifier(table)));
        }
      } catch (const std::exception& error) {
        // An error during the repair is only logged, so that the caller gets the first error,
        // rethrown below, and not this one.
        QLOG_ERROR("Could not move the table {} back to {}: {}", old_table, table, error.what());
      }
      throw;
    }
    QLOG_INFO("Dropping the old table {}", old_table);
    db->query(fmt::format("DROP TABLE {}", DB::quote_identifier(old_table)));
  });
}

void DBMigration::rebuild_table(const DBModelClass& old_class, const DBModelClass& new_class,
                                bool include_if_not_exists,
                                const std::vector<std::pair<std::string_view, std::string_view>>& renamed) {
  rename_to_tmp_then_cleanup(old_class.model(), [&] {
    new_class.init_class(include_if_not_exists);
    // The old declaration points at "<table>_old" by now, so this reads the set-aside rows and not
    // the new, empty table. All of them are held in memory at once.
    const std::vector<DBModelObject> rows = old_class.find_all();
    QLOG_INFO("Migrating {} entries in the {:>} table", rows.size(), new_class.model().declared_table_name());
    for (const DBModelObject& row : rows) carry_row_over(row, new_class, renamed);
  });
}

bool DBMigration::has_column(std::string_view table, std::string_view column) const {
  return database()->has_column(table, column);
}

std::string DBMigration::column_type(std::string_view table, std::string_view column) const {
  for (const auto& row : database()->fetch_all(fmt::format("PRAGMA table_info({})", DB::quote_identifier(table)))) {
    if (row["name"].is_text() && row["name"].as_text() == column) {
      return row["type"].is_text() ? row["type"].as_text() : std::string();
    }
  }
  return {};
}

bool DBMigration::add_column_if_missing(std::string_view table, std::string_view column, std::string_view definition) {
  // SQLite has no "IF NOT EXISTS" for added columns and refuses a duplicate, so this check is what
  // lets a step run twice.
  if (has_column(table, column)) {
    QLOG_INFO("The table {} already has the column {}", table, column);
    return false;
  }
  // Identifiers and definitions cannot be bound as parameters, so they go into the statement as
  // given. On a table with rows, SQLite accepts a NOT NULL column only with a default that is not
  // null.
  database()->query(fmt::format("ALTER TABLE {} add column '{}' {}", table, column, definition));
  return true;
}

void DBMigration::add_columns_if_missing(
    std::string_view table, const std::vector<std::pair<std::string_view, std::string_view>>& columns) {
  // No transaction is opened here; a step that needs all the columns or none wraps the call in
  // in_one_transaction.
  for (const auto& [column, definition] : columns) add_column_if_missing(table, column, definition);
}

void carry_row_over(const DBModelObject& old_row, const DBModelClass& new_class,
                    const std::vector<std::pair<std::string_view, std::string_view>>& renamed) {
  DBFields fields;
  const DBTableModel& new_model = new_class.model();
  for (const ColumnDescription& column : old_row.model_class().model().declaration().fields) {
    std::string_view name = column.name;
    // The pairs are tried in order against the name reached so far, so {a, b} followed by {b, c}
    // carries "a" over to "c".
    for (const auto& [from, to] : renamed) {
      if (from == name) name = to;
    }
    if (new_model.column(name) == nullptr) continue;
    // The value is read under the old name, although it is stored under the new one.
    std::optional<DBValue> value = old_row.attribute(column.name);
    if (!value) continue;
    fields.emplace_back(std::string(name), std::move(*value));
  }
  // Constructing the object is what inserts the row, so it isn't used afterwards.
  DBModelObject inserted(new_class, fields);
}

}  // namespace quarn
