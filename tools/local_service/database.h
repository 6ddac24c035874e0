// A thin SQLite wrapper for the loopback service's state: one connection, cached prepared
// statements, variadic binding. Not thread-safe: the service state serialises every use under its
// own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::local_service {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Null {};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  void reset();
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, Null);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, Null{});
  }

  // Steps once: true while a row is available.
  bool step();

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> opt_int64(int column) const;
  std::optional<std::string> opt_text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // ":memory:" keeps everything in memory. A database file and its side files (-wal, -shm,
  // -journal) are made the owner's alone (0600) before it opens.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql);

  // A cached statement, reset and bound to `args` (1-based in order).
  template <class... Args>
  Statement& query(const std::string& sql, const Args&... args) {
    Statement& stmt = prepare(sql);
    int index = 1;
    (stmt.bind(index++, args), ...);
    return stmt;
  }

  // Runs a statement that returns no rows.
  template <class... Args>
  void run(const std::string& sql, const Args&... args) {
    Statement& stmt = query(sql, args...);
    while (stmt.step()) {
    }
  }

  // First column of the first row, or nothing.
  template <class... Args>
  std::optional<std::int64_t> scalar_int(const std::string& sql, const Args&... args) {
    Statement& stmt = query(sql, args...);
    if (!stmt.step()) return std::nullopt;
    return stmt.opt_int64(0);
  }
  template <class... Args>
  std::optional<std::string> scalar_text(const std::string& sql, const Args&... args) {
    Statement& stmt = query(sql, args...);
    if (!stmt.step()) return std::nullopt;
    return stmt.opt_text(0);
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;

 private:
  Statement& prepare(const std::string& sql);

  sqlite3* db_ = nullptr;
  std::map<std::string, std::pair<sqlite3_stmt*, std::unique_ptr<Statement>>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace quarn::local_service
