// `MigrationRunner`: brings the data of an older release up to this one at start-up.
//
// The number of the last migration applied lives in the text file "last_migration_version" of the
// application's data folder (one decimal number, no line break). `run_required_migrations` reads it,
// runs every step numbered above it up to `migration.version` in number order, and writes each
// step's number as soon as the step is done, so that a start that fails part-way resumes at the
// failed step. A step that this build does not have yet (`Migration::is_built`) stops the run before
// it, without an error: the file keeps the last step applied, so the step and those after it run
// once it is built. The file is replaced whole through `os::write_private_file` (temporary file,
// fsync, rename, then a best-effort fsync of the folder); a file that cannot be read, or that is not
// a regular file (a link, a folder, a FIFO), counts as missing and is never waited on.
//
// Created, run and dropped once per start by the application, on the main thread, before anything
// else opens a database. Not shared between threads. Errors of the steps pass out unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/migration/migration.h"

namespace quarn {

class MigrationRunner {
 public:
  // Runs `migrations` towards the current version `migration.version`: the application hands in the
  // steps of this release (`active_migrations()`), tests their own.
  explicit MigrationRunner(std::vector<MigrationFactory> migrations);
  MigrationRunner(const MigrationRunner&) = delete;
  MigrationRunner& operator=(const MigrationRunner&) = delete;

  std::int64_t current_migration_version() const { return current_migration_version_; }

  // The whole start-up procedure. Throws DownMigrationNotSupportedError when the file names a
  // migration newer than this release (nothing is changed then), and whatever a step throws. Stops
  // early, logging a warning, before the first step due that is not built.
  void run_required_migrations();

  // True when the number in the file equals the current version.
  bool is_migration_version_uptodate() const;

  // Runs one step: preflight, up when the preflight says so, postflight. An error raised by
  // preflight or up passes out at once, without postflight.
  static void run(Migration& migration);

  // True when last_migration_version < the step's number <= the current version.
  bool is_runnable(const Migration& migration, std::int64_t last_migration_version) const;

  // The stored number: no value when the file is missing or cannot be read; 0 when it holds
  // something other than an integer (releases before the numbered scheme stored their version).
  std::optional<std::int64_t> read_last_migration_version() const;
  void persist_migration_version(std::int64_t version) const;

  static std::string last_migration_version_file_sys_path();

 private:
  // The steps, created, named properly and sorted by number.
  std::vector<std::unique_ptr<Migration>> collect_migrations() const;
  // True when "sync.db" exists and holds the table item_mapping_between_fs.
  static bool has_run_before();

  std::vector<MigrationFactory> migrations_;
  const std::int64_t current_migration_version_;
};

// Parses the content of "last_migration_version": an integer with optional surrounding white space,
// else 0.
std::int64_t parse_last_migration_version(std::string_view content);

}  // namespace quarn
