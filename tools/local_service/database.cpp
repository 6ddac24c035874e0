/*
 * Runs SQL on one SQLite connection and turns SQLite's error codes into DatabaseError. A query
 * goes through prepare(), which compiles a text once and then hands out the same Statement for it.
 * The caller binds from index 1, steps, and reads columns from 0 while step() returns true. Asking
 * for the same SQL text again resets that shared Statement, so a row has to be read before its
 * text is used anew.
 */
#include "local_service/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "local_service/private_files.h"

namespace quarn::local_service {
namespace {

// The database holds password hashes and signing keys: it and its side files are the owner's
// alone. SQLite gives the side files it makes the mode of the database file.
void make_private_database(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) make_private_file(path + suffix);
}

// Reads the connection's latest error, so it must run before another SQLite call on that
// connection replaces the message.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

}  // namespace

void Statement::reset() {
  // A reset alone keeps the old bindings, hence the second call. The result is ignored because it
  // only repeats the error of the last step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
}

void Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not live until step().
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail(db_, "bind");
  }
}

void Statement::bind(int index, Null) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, which may change the connection's message.
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError("step: " + message);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  // Asked after sqlite3_column_text, which may convert the value: the integer 42 becomes "42",
  // size 2.
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Database::Database(const std::string& path) {
  if (path != ":memory:") make_private_database(path);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw DatabaseError("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  if (path != ":memory:") {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
  }
  exec("PRAGMA foreign_keys=OFF");
}

Database::~Database() {
  // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.first);
  sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw DatabaseError("exec: " + message);
  }
}

Statement& Database::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      fail(db_, "prepare " + sql);
    }
    it = cache_.emplace(sql, std::make_pair(stmt, std::make_unique<Statement>(db_, stmt))).first;
  }
  it->second.second->reset();
  return *it->second.second;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

}  // namespace quarn::local_service
