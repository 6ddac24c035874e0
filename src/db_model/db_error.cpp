#include "db_model/db_error.h"

#include <sqlite3.h>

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
    default:
      throw SQLiteError(code, message);
  }
}

}  // namespace quarn
