// The numbered data-migration steps: `Migration`, the base of every step, and `DBMigration`, the base
// of a step on one database file through one table family.
//
// Every step carries its number twice, in its class name ("Migration_24_TriggerRedownloadOfCorrupted
// Files") and in the name of the unit that holds it ("migration_24_trigger_redownload_of_corrupted_
// files"); `get_migration_version` reads and checks both.
//
// A step is created, run and dropped by the migration runner on the main thread at start-up, before
// any other component opens a database; it is not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db_model/db_model.h"
#include "desktop_utils/errors.h"

namespace quarn {

// The stored migration number is newer than this release: an older release runs over newer data.
class DownMigrationNotSupportedError : public std::runtime_error {
 public:
  DownMigrationNotSupportedError(std::int64_t current, std::int64_t previous)
      : std::runtime_error(fmt::format("current:{}, previous:{}", current, previous)) {}
};

class Migration {
 public:
  Migration() = default;
  virtual ~Migration() = default;
  Migration(const Migration&) = delete;
  Migration& operator=(const Migration&) = delete;

  // "Migration_<number>_<Name>".
  virtual std::string class_name() const = 0;
  // "migration_<number>_<name>": the unit that holds the step.
  virtual std::string module_name() const = 0;
  // The text form: the class name.
  std::string to_string() const { return class_name(); }

  // Called just before the step; true means "run it".
  virtual bool preflight() { return true; }
  virtual void up() = 0;
  // Called after the step, whether it ran or not (not after an error).
  virtual void postflight(bool /*migration_was_executed*/) {}

  // False for a step whose work this build does not have yet: the runner stops before it, so that
  // it is not recorded as applied and runs once it is built.
  virtual bool is_built() const { return true; }

  // The step's number, read from its class and unit names. Throws ValueError when a name is not
  // properly formed or the two numbers differ.
  std::int64_t get_migration_version() const;
};

// Creates one step; the runner's list of steps is a list of these.
using MigrationFactory = std::function<std::unique_ptr<Migration>()>;

// Reads the number of a step from its names (see `Migration::get_migration_version`).
std::int64_t migration_version_from_names(std::string_view class_name, std::string_view module_name);

// A step on one database file. The file is opened by `preflight` through the family with no tables
// and closed by `postflight`; a step that fails leaves it open.
class DBMigration : public Migration {
 public:
  // `preexisting_table_names`: the step runs only when at least one of these tables exists (none
  // given: always). `rebuilt_table_name`: the table the step rebuilds through
  // `rename_to_tmp_then_cleanup`; its preflight first puts back a "<table>_old" left by an earlier
  // rebuild that did not complete. Throws ValueError for an empty path.
  DBMigration(std::string db_sys_path, std::vector<std::string> preexisting_table_names, DBModelFamily& db_model_base,
              std::string rebuilt_table_name = {});

  void open_database();
  // The family's open database; ValueError while it is closed.
  std::shared_ptr<DB> database() const;
  DBModelFamily& db_model_base() const { return family_; }
  const std::string& db_sys_path() const { return db_sys_path_; }

  bool preflight() override;
  void postflight(bool migration_was_executed) override;

  // Rebuilds the table of `old_model` (the declaration of its old layout) in one transaction that
  // holds the whole rebuild: the table is renamed to "<table>_old", with the old declaration pointed
  // at it, and its own indexes are dropped (the new layout creates its own under the same names);
  // `body` creates the table at the new layout and copies the rows; then the "_old" table is dropped.
  // When `body` fails, the new table is dropped, the old one takes its name again and the error
  // passes on.
  void rename_to_tmp_then_cleanup(DBTableModel& old_model, const std::function<void()>& body);

  // The common table rebuild: in `rename_to_tmp_then_cleanup` with the old class's declaration,
  // creates the table of `new_class` (CREATE TABLE IF NOT EXISTS, or a plain CREATE TABLE), reads
  // every row of the old table and inserts it through `new_class` (see `carry_row_over`).
  void rebuild_table(const DBModelClass& old_class, const DBModelClass& new_class, bool include_if_not_exists = true,
                     const std::vector<std::pair<std::string_view, std::string_view>>& renamed = {});

  // Runs `body` in one transaction of the family's database in which schema statements join the
  // transaction: the step's statements are applied whole or not at all.
  void in_one_transaction(const std::function<void()>& body);

  // Column helpers for idempotent steps.
  bool has_column(std::string_view table, std::string_view column) const;
  // The declared type of the column ("INTEGER", "VARCHAR", ...), or empty when the table lacks it.
  std::string column_type(std::string_view table, std::string_view column) const;
  // Executes "ALTER TABLE <table> add column '<column>' <definition>" unless the column exists;
  // true when it was added.
  bool add_column_if_missing(std::string_view table, std::string_view column, std::string_view definition);
  // The same for each (column, definition) in order.
  void add_columns_if_missing(std::string_view table,
                              const std::vector<std::pair<std::string_view, std::string_view>>& columns);

 private:
  void restore_leftover_old_table();

  const std::string db_sys_path_;
  const std::vector<std::string> preexisting_table_names_;
  DBModelFamily& family_;
  const std::string rebuilt_table_name_;
};

// Inserts `old_row` into the table of `new_class` with each of the old row's declared columns that
// is set and that the new declaration also has; `renamed` maps an old column name to its new one.
void carry_row_over(const DBModelObject& old_row, const DBModelClass& new_class,
                    const std::vector<std::pair<std::string_view, std::string_view>>& renamed = {});

// A step that only applies on another platform: it returns at once and counts as applied.
class OtherPlatformMigration : public Migration {
 public:
  void up() override;
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::Migration> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::Migration& migration, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(migration.to_string(), ctx);
  }
};
