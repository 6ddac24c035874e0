/*
 * Sorts SQLite result codes by their low byte, the primary code, so an extended code such as
 * SQLITE_BUSY_SNAPSHOT (517 & 0xff = 5, SQLITE_BUSY) is treated like its primary one.
 */
#include "db_model/db_error.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quarn {

bool is_operational_sqlite_code(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

bool is_damaged_database_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The base class is initialised before the members, so the message is formatted from both strings
// before they are moved from.
DatabaseDamagedError::DatabaseDamagedError(int code, std::string sys_path, std::string fault)
    : SQLiteError(code, fmt::format("The database file {} is damaged: {}", sys_path, fault)),
      sys_path_(std::move(sys_path)),
      fault_(std::move(fault)) {}

void throw_sqlite_error(int code, std::string message) {
  if (message.empty()) message = sqlite3_errstr(code);
  if (is_operational_sqlite_code(code)) throw SQLiteOperationalError(code, message);
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw SQLiteIntegrityError(code, message);
    case SQLITE_ERROR:
    case SQLITE_MISUSE:
      throw SQLiteProgrammingError(code, message);
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      throw SQLiteDataError(code, message);
    // SQLITE_CORRUPT and SQLITE_NOTADB end up here as a plain SQLiteError, because this function
    // has no path with which to build a DatabaseDamagedError.
    default:
      throw SQLiteError(code, message);
  }
}

}  // namespace quarn
