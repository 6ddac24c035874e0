/*
 * Brings the data up to the configured migration number by running the steps between the stored
 * number and that one. The stored number is read first; when there is none, the main database
 * tells an old installation from a fresh one. The steps are then created from their factories,
 * sorted by number and run one after another, with the number written to the version file after
 * each. A step that throws ends the run, so the file still names the last step that completed and
 * the next start resumes after it.
 */
#include "sync/migration/migration_runner.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "conf/configuration.h"
#include "db_model/db_model.h"
#include "log/log.h"
#include "os/os_error.h"
#include "os/private_file.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {
namespace {

// The last migration every installation that has a mapping table is known to have completed.
constexpr std::int64_t kLastMigrationKnownToHaveCompleted = 18;

// Releases before the numbered scheme stored their version text here; anything longer is no version.
constexpr std::size_t kMaxVersionFileSize = 4096;

// The content of the file, or no value when it does not exist or cannot be read. A link, a folder
// or a FIFO at the path is never followed or waited on: it counts as unreadable.
std::optional<std::string> read_file(const std::string& sys_path) {
  // A missing file and an unreadable one both end as no value, which makes run_required_migrations
  // look at the database instead. Errors other than OSError pass through.
  try {
    return os::read_private_file(sys_path, kMaxVersionFileSize);
  } catch (const os::OSError& error) {
    QLOG_WARNING("Cannot read the migration version file {}: {}; it is treated as missing", sys_path, error.what());
    return std::nullopt;
  }
}

// A fixed set of characters: std::isspace would depend on the locale and is undefined for negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Gives 0 for text that is not wholly one number, and 0 makes every step from 1 up runnable. "
// 24\n" gives 24; "3.1.2" gives 0, because the parse stops at the first dot; a number beyond 64
// bits gives 0 too.
std::int64_t parse_last_migration_version(std::string_view content) {
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), number);
  if (content.empty() || error != std::errc() || end != content.data() + content.size()) return 0;
  return number;
}

MigrationRunner::MigrationRunner(std::vector<MigrationFactory> migrations)
    : migrations_(std::move(migrations)),
      current_migration_version_(Configuration::get_shared_instance().get_int("migration.version")) {}

std::string MigrationRunner::last_migration_version_file_sys_path() {
  return FileManager::get_file_sys_path(FileType::LAST_MIGRATION_VERSION_FILE);
}

std::optional<std::int64_t> MigrationRunner::read_last_migration_version() const {
  const std::optional<std::string> content = read_file(last_migration_version_file_sys_path());
  if (!content) return std::nullopt;
  // The length is spelled out because a view built from the bare literal would end at the first
  // NUL and be empty. The warning changes nothing: such content is parsed to 0 below.
  if (*content == std::string_view("\0\0", 2)) {
    QLOG_WARNING("The migration version file holds two NUL characters, a known corruption of this file");
  }
  return parse_last_migration_version(*content);
}

void MigrationRunner::persist_migration_version(std::int64_t version) const {
  os::write_private_file(last_migration_version_file_sys_path(), std::to_string(version));
  QLOG_INFO("Migration version {} persisted.", version);
}

bool MigrationRunner::is_migration_version_uptodate() const {
  // An empty optional equals no number, so a missing file counts as not up to date.
  return read_last_migration_version() == current_migration_version_;
}

bool MigrationRunner::is_runnable(const Migration& migration, std::int64_t last_migration_version) const {
  const std::int64_t version = migration.get_migration_version();
  // With 18 stored and 24 current, the steps 19 to 24 qualify; 18 itself does not run again.
  return last_migration_version < version && version <= current_migration_version_;
}

void MigrationRunner::run(Migration& migration) {
  QLOG_INFO("Running migration {}", migration);
  const bool should_run = migration.preflight();
  if (should_run) {
    migration.up();
  } else {
    QLOG_INFO("preflight check failed for migration {}", migration);
  }
  // Reached also when preflight declined, so that what it opened is closed. The normal return then
  // lets the caller record the step as applied, though it did no work; an exception skips both.
  migration.postflight(should_run);
}

bool MigrationRunner::has_run_before() {
  const std::string db_sys_path = FileManager::get_file_sys_path(FileType::DATABASE_FILE);
  std::error_code error;
  if (!std::filesystem::exists(db_sys_path, error)) return false;  // never create an empty "sync.db" here
  DBModel::init(db_sys_path, {});
  // Closes the database once the answer has been computed, or if the query throws, so that it is
  // not left open when the steps begin.
  struct Close {
    ~Close() { DBModel::close(); }
  } close;
  return DBModel::db()->does_table_exist("item_mapping_between_fs");
}

std::vector<std::unique_ptr<Migration>> MigrationRunner::collect_migrations() const {
  std::vector<std::unique_ptr<Migration>> migrations;
  for (const MigrationFactory& factory : migrations_) {
    std::unique_ptr<Migration> migration = factory();
    try {
      // Called only for its check. Names that fail are dropped here, so the comparison in the sort
      // below cannot throw on them.
      migration->get_migration_version();
    } catch (const ValueError&) {
      QLOG_WARNING("Skipping module {} and class {} because they are not properly named", migration->module_name(),
                   migration->class_name());
      continue;
    }
    migrations.push_back(std::move(migration));
  }
  std::vector<std::string> names;
  names.reserve(migrations.size());
  for (const auto& migration : migrations) names.push_back(migration->to_string());
  QLOG_INFO("all_migrations {}, {}", migrations.size(), names);
  // Stable, so steps with equal numbers keep the order of the factory list.
  std::stable_sort(migrations.begin(), migrations.end(), [](const auto& first, const auto& second) {
    return first->get_migration_version() < second->get_migration_version();
  });
  return migrations;
}

void MigrationRunner::run_required_migrations() {
  std::optional<std::int64_t> last_migration_version = read_last_migration_version();
  // Kept because the value is about to be filled in, and the early stop below needs to know that
  // the file holds nothing yet.
  const bool file_was_missing = !last_migration_version;
  if (!last_migration_version) {
    if (has_run_before()) {
      QLOG_WARNING(
          "The migration version file is missing although this is not a fresh install; the migration version is set "
          "to the last migration known to have completed: {}",
          kLastMigrationKnownToHaveCompleted);
      last_migration_version = kLastMigrationKnownToHaveCompleted;
    } else {
      // No step runs on a fresh installation; later starts count from the number written here.
      persist_migration_version(current_migration_version_);
      QLOG_INFO("This is a fresh installation, persist the current migration version: {}", current_migration_version_);
      return;
    }
  }
  if (*last_migration_version == current_migration_version_) {
    QLOG_INFO("Migration version already up to date.");
    return;
  }
  if (*last_migration_version > current_migration_version_) {
    QLOG_INFO("Migration version is too high.");
    throw DownMigrationNotSupportedError(current_migration_version_, *last_migration_version);
  }
  QLOG_INFO("New migrations available.");
  std::int64_t last_applied = *last_migration_version;
  for (const std::unique_ptr<Migration>& migration : collect_migrations()) {
    // Compared with the number found at the start, not with last_applied, which moves on during
    // the loop. A step outside the range is passed over before is_built is asked, so it cannot
    // stop the run.
    if (!is_runnable(*migration, *last_migration_version)) continue;
    if (!migration->is_built()) {
      // Recording it (or anything after it) as applied would skip its work for good once it is built.
      QLOG_WARNING(
          "Migration {} is not built in this release: the migrations stop before it, and the migration version stays "
          "at {}, the last step applied",
          *migration, last_applied);
      // Writes the assumed number when no step has run and the file was missing, so the next start
      // finds it there. After an applied step the file is already written.
      if (file_was_missing && last_applied == *last_migration_version) persist_migration_version(last_applied);
      return;
    }
    run(*migration);
    last_applied = migration->get_migration_version();
    // Written after each step and not once at the end: if 19 and 20 succeed and 21 throws, the
    // file holds 20 and the next start begins with 21.
    persist_migration_version(last_applied);
  }
  // The configured number may be higher than that of the last step: with steps up to 22 and 24
  // configured, 24 is stored, and the next start returns early.
  persist_migration_version(current_migration_version_);
  const std::optional<std::int64_t> persisted = read_last_migration_version();
  // The file is read back to check the write. A difference is logged and not thrown, since the
  // steps themselves are done.
  if (persisted != current_migration_version_) {
    QLOG_ERROR("Failed to persist last migration version: Current [{}] Persisted [{}]", current_migration_version_,
               persisted ? std::to_string(*persisted) : std::string("None"));
  }
}

}  // namespace quarn
