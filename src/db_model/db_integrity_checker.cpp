#include "db_model/db_integrity_checker.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

#include "db_model/db.h"
#include "db_model/db_error.h"
#include "db_model/db_files.h"
#include "log/log.h"

namespace quarn {
namespace {

constexpr std::string_view kMemoryDatabase = ":memory:";
constexpr std::string_view kCorruptSuffix = ".corrupt";

std::string base_name_of(const std::string& sys_path) {
  const auto slash = sys_path.find_last_of('/');
  return slash == std::string::npos ? sys_path : sys_path.substr(slash + 1);
}

bool file_exists(const std::string& sys_path) {
  struct stat info;
  return ::stat(sys_path.c_str(), &info) == 0;
}

// What stands at the path when it is not a regular file; no value for a regular file or nothing.
std::optional<std::string> entry_fault(const std::string& sys_path) {
  struct stat info;
  if (::lstat(sys_path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return "a folder is in its place";
  if (S_ISLNK(info.st_mode)) return "a symbolic link is in its place";
  return "a special file (a FIFO, a socket or a device) is in its place";
}

// "<path>.corrupt", unless a folder holds that name (it is never removed): then the first free
// "<path>.corrupt-<n>".
std::string corrupt_destination(const std::string& sys_path) {
  std::string destination = sys_path + std::string(kCorruptSuffix);
  struct stat info;
  for (int n = 2; ::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode); ++n) {
    destination = fmt::format("{}{}-{}", sys_path, kCorruptSuffix, n);
  }
  return destination;
}

}  // namespace

void DBIntegrityChecker::check_file_entry(const std::string& sys_path, bool delete_if_corrupt) {
  if (sys_path == kMemoryDatabase) return;
  const std::optional<std::string> fault = entry_fault(sys_path);
  if (!fault) return;
  if (!delete_if_corrupt) {
    QLOG_ERROR("Integrity check: {} cannot be opened: {}; it is kept as it is", sys_path, *fault);
    throw DatabaseDamagedError(SQLITE_CANTOPEN, sys_path, *fault);
  }
  QLOG_ERROR("Integrity check: optional {:>} cannot be opened: {}; it is moved aside", base_name_of(sys_path), *fault);
  try {
    move_database_aside(sys_path, corrupt_destination(sys_path));
  } catch (const std::system_error& error) {
    QLOG_ERROR("Integrity check: Attempt to delete corrupt DB {:>} failed. OSError = {}", base_name_of(sys_path),
               error.what());
    throw DatabaseDamagedError(SQLITE_CANTOPEN, sys_path, *fault);
  }
}

DBIntegrityChecker::DBIntegrityChecker(DB& db, bool delete_if_corrupt)
    : db_(db), delete_if_corrupt_(delete_if_corrupt) {}

bool DBIntegrityChecker::check(bool skip_if_missing) {
  const std::string& sys_path = db_.sys_path();
  if (skip_if_missing && !file_exists(sys_path)) {
    QLOG_INFO("Integrity check: Database not found: {}, skipping integrity checks", sys_path);
    return true;
  }
  bool passed = true;
  for (const auto& row : db_.integrity_check()) {
    const DBValue& message = row[0];
    if (message.is_text() && message.as_text() == "ok") continue;
    passed = false;
    QLOG_INFO("Integrity check: integrity_check on {} returned {}", base_name_of(sys_path), message.to_string());
  }
  if (passed) QLOG_INFO("Integrity check: {} passed checks.", sys_path);
  return passed;
}

bool DBIntegrityChecker::check_and_recover() {
  const std::string& sys_path = db_.sys_path();
  if (sys_path == kMemoryDatabase) return true;
  const std::string base_name = base_name_of(sys_path);

  bool failed = false;
  try {
    if (!check(true)) {
      QLOG_INFO("Integrity check: {} attempting recovery.", sys_path);
      db_.attempt_recovery();
      if (check(false)) {
        QLOG_WARNING("Integrity check: {:>} now passes after being recovered.", base_name);
      } else {
        QLOG_ERROR("Integrity check: {:>} still fails integrity check after recovery attempt.", base_name);
        failed = true;
      }
    }
  } catch (const SQLiteError& error) {
    if (!delete_if_corrupt_) {
      const auto* damaged = dynamic_cast<const DatabaseDamagedError*>(&error);
      QLOG_ERROR("Integrity check: {} cannot be read: {}; it is kept as it is", sys_path,
                 damaged != nullptr ? damaged->fault() : std::string(error.what()));
      throw;
    }
    QLOG_ERROR("Integrity check: optional {:>} raised unexpected exception {}.", base_name, error.what());
    failed = true;
  }

  if (!delete_if_corrupt_ || !failed) return true;
  move_aside();
  return false;
}

void DBIntegrityChecker::move_aside() {
  const std::string& sys_path = db_.sys_path();
  // Fold the write-ahead log into the file first, so that the copy set aside is whole on its own.
  db_.try_checkpoint();
  db_.close_connection();
  try {
    move_database_aside(sys_path, corrupt_destination(sys_path));
  } catch (const std::system_error& error) {
    QLOG_ERROR("Integrity check: Attempt to delete corrupt DB {:>} failed. OSError = {}", base_name_of(sys_path),
               error.what());
  }
}

}  // namespace quarn
