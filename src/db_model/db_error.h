// The SQLite error family: every failure a database statement reports reaches callers as one of
// these, classified by SQLite's primary result code.
//
//   SQLiteError                    any failure of the database layer (corrupt file, not a database)
//   +- SQLiteOperationalError      conditions that may pass if the statement is tried again: busy,
//   |                              locked, disk I/O, cannot open, full disk, schema changed, ...
//   +- SQLiteIntegrityError        a constraint violation (unique, not null, primary key, ...)
//   +- SQLiteProgrammingError      a statement that can never succeed: syntax error, missing table or
//   |                              column, misuse of the interface
//   +- SQLiteDataError             a value that does not fit (too big, out of range)
//   +- DatabaseDamagedError        the file is damaged or is not a database file; names the file
//
// Plain value types; any thread may throw, copy and read them.
#pragma once

#include <stdexcept>
#include <string>

namespace quarn {

class SQLiteError : public std::runtime_error {
 public:
  // `code` is SQLite's extended result code; `message` the error text of the connection.
  SQLiteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

class SQLiteOperationalError : public SQLiteError {
 public:
  using SQLiteError::SQLiteError;
};

class SQLiteIntegrityError : public SQLiteError {
 public:
  using SQLiteError::SQLiteError;
};

class SQLiteProgrammingError : public SQLiteError {
 public:
  using SQLiteError::SQLiteError;
};

class SQLiteDataError : public SQLiteError {
 public:
  using SQLiteError::SQLiteError;
};

// A database file that is damaged: something other than a regular file in its place (a folder, a
// symbolic link, a FIFO), bytes that are not a database, or pages SQLite reports as malformed. It
// names the file and the fault: "The database file <path> is damaged: <fault>".
class DatabaseDamagedError : public SQLiteError {
 public:
  DatabaseDamagedError(int code, std::string sys_path, std::string fault);

  const std::string& sys_path() const { return sys_path_; }
  const std::string& fault() const { return fault_; }

 private:
  std::string sys_path_;
  std::string fault_;
};

// Throws the member of the family that matches the result code. `message` may be empty, in which
// case SQLite's generic text for the code is used.
[[noreturn]] void throw_sqlite_error(int code, std::string message);

// True for the result codes that the retry loop of `DB` tries again.
bool is_operational_sqlite_code(int code);

// True for the result codes that mean the file itself is damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
bool is_damaged_database_code(int code);

}  // namespace quarn
