/*
 * Moves, deletes and checkpoints a whole SQLite database by path, handling its file names one
 * after another. Side files are looked for first and skipped when absent. A step that raises ends
 * the call and leaves the later names as they were.
 */
#include "db_model/db_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "util/retryable_file_system_operations.h"

namespace quarn {
namespace {

// Another process holding a file gets up to 10 more tries, 0.2 s apart, on any thread.
constexpr int kAccessDeniedRetries = 10;
constexpr Seconds kAccessDeniedRetryDelay = std::chrono::milliseconds(200);

// lstat looks at the entry itself, so a dangling symbolic link still counts as existing and gets
// removed or renamed.
bool exists(const std::string& sys_path) {
  struct stat info;
  return ::lstat(sys_path.c_str(), &info) == 0;
}

void remove_if_exists(const std::string& sys_path) {
  if (!exists(sys_path)) return;
  retryable_file_system_operations::remove_if_exists(sys_path, true, kAccessDeniedRetries, kAccessDeniedRetryDelay);
}

void rename_if_exists(const std::string& from, const std::string& to) {
  if (!exists(from)) return;
  retryable_file_system_operations::rename(from, to, true, kAccessDeniedRetries, kAccessDeniedRetryDelay);
}

}  // namespace

void move_database_aside(const std::string& sys_path, const std::string& destination) {
  remove_if_exists(destination);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) remove_if_exists(destination + std::string(suffix));
  // Runs without an existence test, so a missing main file raises here, before a side file has
  // moved.
  retryable_file_system_operations::rename(sys_path, destination, true, kAccessDeniedRetries, kAccessDeniedRetryDelay);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) {
    rename_if_exists(sys_path + std::string(suffix), destination + std::string(suffix));
  }
}

void remove_database_files(const std::string& sys_path) {
  remove_if_exists(sys_path);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) remove_if_exists(sys_path + std::string(suffix));
}

bool checkpoint_database_file(const std::string& sys_path) {
  if (!exists(sys_path)) return false;
  // Starts null because closing a null handle does nothing, while a failed open can still hand
  // back a handle that needs closing.
  sqlite3* connection = nullptr;
  int status = sqlite3_open_v2(sys_path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (status == SQLITE_OK) {
    // Lets the checkpoint wait up to 1000 ms for locks of other connections.
    sqlite3_busy_timeout(connection, 1000);
    status = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  // The last connection to close also removes the log of a database in WAL mode.
  sqlite3_close_v2(connection);
  return status == SQLITE_OK;
}

}  // namespace quarn
