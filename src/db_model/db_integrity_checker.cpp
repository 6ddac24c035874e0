#include "db_model/db_integrity_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db_model/db.h"
#include "db_model/db_error.h"
#include "db_model/db_files.h"
#include "log/log.h"
#include "os/private_file.h"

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

constexpr std::string_view kClosedInOrderHeader = "closed in order 1";
constexpr std::size_t kClosedInOrderMaxBytes = 512;

// What identifies the main file as this program left it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& sys_path) {
  struct stat info;
  if (::lstat(sys_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

bool has_side_file(const std::string& sys_path) {
  for (const std::string_view suffix : kDatabaseSideFileSuffixes) {
    if (file_exists(sys_path + std::string(suffix))) return true;
  }
  return false;
}

std::string closed_in_order_path(const std::string& sys_path) {
  return sys_path + std::string(DBIntegrityChecker::kClosedInOrderSuffix);
}

// The files whose check passed at open in this process, with the time of their last full check,
// and the databases open on them.
struct VerifiedFiles {
  std::mutex mutex;  // guards everything below
  std::unordered_map<std::string, std::int64_t> last_full_check;
  std::unordered_map<DB*, std::string> open;  // a database leaves at its close, under its own lock
  std::function<std::int64_t()> clock;
};

VerifiedFiles& verified_files() {
  static VerifiedFiles instance;
  return instance;
}

std::int64_t utc_now() {
  std::function<std::int64_t()> clock;
  {
    VerifiedFiles& files = verified_files();
    std::lock_guard lock(files.mutex);
    clock = files.clock;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes away the record of the file's last orderly close (so that a run which ends without closing
// the file leaves none) and forgets that the file passed in this process. The time of the last full
// check when the record matches the file as it is now and no side file stands beside it; no value
// for a file that may have been left unfinished or changed since.
std::optional<std::int64_t> take_closed_in_order(const std::string& sys_path) {
  {
    VerifiedFiles& files = verified_files();
    std::lock_guard lock(files.mutex);
    files.last_full_check.erase(sys_path);
  }
  const std::string record_path = closed_in_order_path(sys_path);
  std::optional<std::string> record;
  try {
    record = os::read_private_file(record_path, kClosedInOrderMaxBytes);
  } catch (const std::system_error& error) {
    QLOG_WARNING("Integrity check: cannot read {}: {}", record_path, error.what());
  }
  if (!record) return std::nullopt;
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    // A record that stays could vouch for the file after a crash of this run.
    QLOG_WARNING("Integrity check: cannot remove {}: {}", record_path, std::strerror(errno));
    return std::nullopt;
  }
  std::istringstream fields(*record);
  std::string header;
  FileIdentity recorded;
  std::int64_t last_full_check = 0;
  if (!std::getline(fields, header) || header != kClosedInOrderHeader ||
      !(fields >> recorded.device >> recorded.inode >> recorded.size >> recorded.modified_seconds >>
        recorded.modified_nanoseconds >> last_full_check)) {
    return std::nullopt;
  }
  if (identity_of(sys_path) != recorded || has_side_file(sys_path)) return std::nullopt;
  return last_full_check;
}

}  // namespace

void DBIntegrityChecker::set_utc_clock(std::function<std::int64_t()> clock) {
  VerifiedFiles& files = verified_files();
  std::lock_guard lock(files.mutex);
  files.clock = std::move(clock);
}

namespace {

void write_closed_in_order(const std::string& sys_path, std::int64_t last_full_check) {
  try {
    if (has_side_file(sys_path)) return;
    const std::optional<FileIdentity> identity = identity_of(sys_path);
    if (!identity) return;
    os::write_private_file(closed_in_order_path(sys_path),
                           fmt::format("{}\n{} {} {} {} {} {}\n", kClosedInOrderHeader, identity->device,
                                       identity->inode, identity->size, identity->modified_seconds,
                                       identity->modified_nanoseconds, last_full_check));
  } catch (const std::exception& error) {
    QLOG_WARNING("Integrity check: cannot record the orderly close of {}: {}", base_name_of(sys_path), error.what());
  }
}

}  // namespace

void DBIntegrityChecker::record_closed_in_order(DB& db, bool closed) {
  std::optional<std::int64_t> last_full_check;
  {
    VerifiedFiles& files = verified_files();
    std::lock_guard lock(files.mutex);
    if (files.open.erase(&db) == 0 || !closed) return;
    if (auto found = files.last_full_check.find(db.sys_path()); found != files.last_full_check.end()) {
      last_full_check = found->second;
    }
  }
  if (last_full_check) write_closed_in_order(db.sys_path(), *last_full_check);
}

void DBIntegrityChecker::close_files_in_order() {
  // Each database taken here stays locked until it is closed: no other thread can close or destroy
  // it meanwhile, and one that holds it now is skipped rather than waited for.
  std::vector<std::pair<DB*, std::optional<std::int64_t>>> taken;
  {
    VerifiedFiles& files = verified_files();
    std::lock_guard lock(files.mutex);
    for (auto it = files.open.begin(); it != files.open.end();) {
      if (!it->first->lock().try_lock()) {
        ++it;
        continue;
      }
      std::optional<std::int64_t> last_full_check;
      if (auto found = files.last_full_check.find(it->second); found != files.last_full_check.end()) {
        last_full_check = found->second;
      }
      taken.emplace_back(it->first, last_full_check);
      it = files.open.erase(it);
    }
  }
  for (auto& [db, last_full_check] : taken) {
    try {
      db->close();
      if (last_full_check) write_closed_in_order(db->sys_path(), *last_full_check);
    } catch (const std::exception& error) {
      QLOG_WARNING("Integrity check: cannot close {} in order: {}", base_name_of(db->sys_path()), error.what());
    }
    db->lock().unlock();
  }
}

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

bool DBIntegrityChecker::check(bool skip_if_missing, bool quick) {
  const std::string& sys_path = db_.sys_path();
  if (skip_if_missing && !file_exists(sys_path)) {
    QLOG_INFO("Integrity check: Database not found: {}, skipping integrity checks", sys_path);
    return true;
  }
  bool passed = true;
  const std::string_view pragma = quick ? "quick_check" : "integrity_check";
  for (const auto& row : quick ? db_.fetch_all("PRAGMA quick_check(sqlite_schema)") : db_.integrity_check()) {
    const DBValue& message = row[0];
    if (message.is_text() && message.as_text() == "ok") continue;
    passed = false;
    QLOG_INFO("Integrity check: {} on {} returned {}", pragma, base_name_of(sys_path), message.to_string());
  }
  if (passed && quick) QLOG_INFO("Integrity check: {} passed the quick check.", sys_path);
  if (passed && !quick) QLOG_INFO("Integrity check: {} passed checks.", sys_path);
  return passed;
}

bool DBIntegrityChecker::check_and_recover() {
  const std::string& sys_path = db_.sys_path();
  if (sys_path == kMemoryDatabase) return true;
  const std::string base_name = base_name_of(sys_path);

  // A file closed in order and untouched since gets the quick check, unless its full check is due.
  const std::optional<std::int64_t> previous_full_check = take_closed_in_order(sys_path);
  const std::int64_t now = utc_now();
  bool quick = previous_full_check && *previous_full_check <= now && now - *previous_full_check < kFullCheckInterval;
  bool failed = false;
  bool passed = false;
  try {
    passed = check(true, quick);
    if (!passed && quick) {
      QLOG_WARNING("Integrity check: {:>} failed the quick check; it is checked whole.", base_name);
      quick = false;
      passed = check(true, false);
    }
    if (!passed) {
      QLOG_INFO("Integrity check: {} attempting recovery.", sys_path);
      db_.attempt_recovery();
      passed = check(false, false);
      if (passed) {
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

  if (passed) {
    VerifiedFiles& files = verified_files();
    std::lock_guard lock(files.mutex);
    files.last_full_check[sys_path] = quick ? *previous_full_check : now;
    files.open[&db_] = sys_path;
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
