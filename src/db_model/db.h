// `DB`: the program's only way into an SQLite file. One connection per file, shared by every thread
// of the process, with:
//   - a re-entrant lock (`lock()`) held around every statement and every whole transaction scope;
//   - deferred transactions: the first insert, update, delete or replace after a commit or rollback
//     opens a transaction, which stays open until the next commit or rollback; a schema statement or
//     pragma first commits any open transaction;
//   - nested transaction scopes (`transaction`) that all belong to the outermost one;
//   - a retry loop around every statement, commit and rollback that rides out a busy, locked or
//     otherwise operational failure (`db.number_of_lock_attempts` attempts at least
//     `db.min_time_between_lock_attempts` seconds apart; when all fail, the processes holding the
//     file are logged and the FIRST error is raised). A failure after which SQLite has rolled the
//     open transaction back itself (a full disk, an I/O error, a COMMIT that could not be written) is
//     not tried again: its first error is raised at once, so no lost work is reported as done;
//   - the per-file policy of `DBFilePolicies`: journal mode, exclusive locking, integrity check at
//     open and replacement of a corrupt file.
//
// Owned by whoever opened it (normally a `DBModelFamily`, through a shared_ptr). Any thread may call
// any operation. The retry loop sleeps while holding the lock, so other threads of the process wait
// behind a statement that is retrying; no other thread is ever waited for while the lock is held.
//
// Lock order: a caller's own locks (the preferences manager's, a store's) before `lock()`; `lock()`
// before nothing else of this layer. DB_RETRY metrics are handed to the database's sink only once the
// thread no longer holds any database lock, because recording can read preferences from "sync.db".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db_model/db_error.h"
#include "db_model/db_file_policies.h"
#include "db_model/db_row_values.h"
#include "db_model/db_value.h"
#include "util/lock_rank.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn {

enum class OrderBy { ASCENDING, DESCENDING };
// "asc" or "desc".
std::string_view to_string(OrderBy order);

using OrderByList = std::vector<std::pair<std::string, OrderBy>>;

// A value to match in `select_rows_by_keys`: one value (column = ?) or any of several (column IN (...)).
using DBKeyValue = std::variant<DBValue, std::vector<DBValue>>;

// ---------------------------------------------------------------------------------------------------
// DB_RETRY metric.

struct DBRetryMetric {
  bool db_retry_succeeded = false;
  std::string db_name;   // base name of the file
  std::string function;  // "execute", "commit" or "rollback"
  int attempt = 0;       // the attempt that succeeded, or the number of attempts made
  std::string initial_exception;
  std::optional<std::string> final_exception;  // only when every attempt failed
};

// Where the DB_RETRY metrics of one database go; each `DB` is given its own at construction. Called
// on the thread that retried, once it holds no database lock; must not throw (an exception is logged
// and dropped).
class DBRetryMetricSink {
 public:
  virtual ~DBRetryMetricSink() = default;
  virtual void record_db_retry(const DBRetryMetric& metric) = 0;
};

// The sink of a database opened without one of its own: records each metric as the application
// metric "DB_RETRY" of module "db" (`record_app_metric`), with one key value per field.
std::shared_ptr<DBRetryMetricSink> app_metric_db_retry_sink();

// ---------------------------------------------------------------------------------------------------

// The re-entrant lock of one database. It counts, per thread, how many database locks the thread
// holds; when the count falls to zero, the DB_RETRY metrics the thread queued are handed to their sinks.
class DBLock {
 public:
  DBLock() = default;
  DBLock(const DBLock&) = delete;
  DBLock& operator=(const DBLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  bool is_held_by_current_thread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  RankedRecursiveMutex mutex_{LockLevel::database};
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by mutex_
};

// Marks a section in which the thread must not record DB_RETRY metrics (a database lock or a model
// family's state lock is held); the queue is drained when the outermost section ends.
class DBMetricDeferral {
 public:
  DBMetricDeferral();
  ~DBMetricDeferral();
  DBMetricDeferral(const DBMetricDeferral&) = delete;
  DBMetricDeferral& operator=(const DBMetricDeferral&) = delete;
};

class DB {
 public:
  // Test seam: called before every attempt of a statement, commit or rollback with the operation's
  // name; a non-zero SQLite result code makes that attempt fail with that code.
  using FaultInjector = std::function<int(std::string_view function)>;

  // Opens the file (see the class comment); `timeout` is the busy timeout of one statement in
  // seconds (no value: 5 s); `retry_metric_sink` receives this database's DB_RETRY metrics, from the
  // opening on (no sink: `app_metric_db_retry_sink()`). Throws SQLiteError when the file cannot be
  // opened or, for a file whose damage is not repaired by replacing it, when its integrity check
  // fails with an error.
  explicit DB(std::string sys_path, std::optional<double> timeout = std::nullopt,
              std::shared_ptr<DBRetryMetricSink> retry_metric_sink = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& sys_path() const { return sys_path_; }
  DBLock& lock() { return lock_; }
  const DBFilePolicy& policy() const { return policy_; }
  JournalMode journal_mode() const { return journal_mode_; }
  bool is_open() const;

  // Closes the connection; every later statement fails the assertion "SQL connection not ready".
  // Data statements run outside a transaction scope and not yet committed are committed first.
  void close();

  void commit();
  // Rolls back. With journal mode OFF nothing can be undone: the open transaction is committed so
  // that what was written stays consistent.
  void rollback();

  // Runs `body` as one transaction scope: the lock is held throughout; on normal exit of the
  // outermost scope everything is committed, on an error in it rolled back (and the error passes on).
  // Inner scopes belong to the outermost. With `close_at_end` the database is closed when the
  // outermost scope ends. Returns what `body` returns.
  template <typename F>
  auto transaction(F&& body, bool close_at_end = false) -> std::decay_t<std::invoke_result_t<F&>>;

  // Runs `body` as the outermost transaction scope, begun at once (BEGIN IMMEDIATE), in which schema
  // statements and pragmas join the transaction instead of committing it first: a change of layout
  // (rename, create, copy, drop) is then applied whole or not at all. Any open transaction is
  // committed before. Must not be called inside another transaction scope.
  template <typename F>
  auto schema_transaction(F&& body) -> std::decay_t<std::invoke_result_t<F&>>;

  std::vector<UnicodeIndexableRow> integrity_check();
  void attempt_recovery();  // REINDEX

  std::int64_t version();
  void set_version(std::int64_t version);

  bool has_column(std::string_view table, std::string_view column);
  bool does_table_exist(std::string_view table_name);

  // SELECT of the given columns (all when empty), with an optional condition and order.
  std::vector<UnicodeIndexableRow> select(std::string_view table_name,
                                          const std::vector<std::string>& returned_field_names = {},
                                          std::string_view where_sql = {}, const DBParams& where_params = {},
                                          const OrderByList& order_by_list = {});
  // The first column of the first row of "SELECT <aggregate> FROM <table> [WHERE ...]".
  DBValue select_aggregate(std::string_view table_name, std::string_view aggregate, std::string_view where_sql = {},
                           const DBParams& where_params = {});
  std::vector<UnicodeIndexableRow> select_rows_by_keys(std::string_view table_name,
                                                       const std::vector<std::string>& field_names,
                                                       const std::vector<DBKeyValue>& field_values,
                                                       const std::vector<std::string>& returned_field_names = {},
                                                       const OrderByList& order_by_list = {});
  std::optional<UnicodeIndexableRow> select_row_by_unique_keys(std::string_view table_name,
                                                               const std::vector<std::string>& unique_field_names,
                                                               const std::vector<DBValue>& unique_field_values);

  // Statements: `insert` returns the last inserted row id, `update` the number of rows changed.
  std::int64_t insert(std::string_view query, DBParamsRef params = {});
  std::int64_t update(std::string_view query, DBParamsRef params = {});
  bool delete_rows(std::string_view query, DBParamsRef params = {});
  bool query(std::string_view query, DBParamsRef params = {});
  // Runs any statement and returns its rows.
  std::vector<UnicodeIndexableRow> fetch_all(std::string_view query, DBParamsRef params = {});

  // One row of a read, while SQLite is on it: valid only during the call it is handed to.
  class RowReader {
   public:
    std::size_t size() const { return names_ ? names_->size() : 0; }
    DBValue value(std::size_t column) const;
    // The column as SQLite holds it, without a copy.
    DBValueView view(std::size_t column) const;
    // Columns 0 to views.size() - 1 (at most size()) the same way, one view each, made in `views`.
    void views(std::span<DBValueView> views) const;
    // The column's text as SQLite holds it, without a copy; no value when the column holds no text.
    std::optional<std::string_view> text(std::size_t column) const;
    // The column names, shared by every row of the statement (as the rows of `fetch_all` share them).
    const std::shared_ptr<const std::vector<std::string>>& names() const { return names_; }

   private:
    friend class DB;
    RowReader(sqlite3_stmt* statement, const std::shared_ptr<const std::vector<std::string>>& names)
        : statement_(statement), names_(names) {}
    sqlite3_stmt* statement_;
    const std::shared_ptr<const std::vector<std::string>>& names_;
  };
  // Runs a read like `fetch_all`, but hands each row to `on_row` as SQLite reaches it, without
  // building rows. Runs through the retry loop like every statement: `on_attempt` is called before
  // each attempt, so that the caller can drop what a failed attempt delivered. Both run under the
  // lock and must not run statements of this database; an exception from them ends the read and
  // passes on.
  void read_rows(std::string_view query, DBParamsRef params, const std::function<void()>& on_attempt,
                 const std::function<void(const RowReader&)>& on_row);

  void set_fault_injector(FaultInjector injector);

  // Quotes an identifier for a statement: "name" with inner quotes doubled.
  static std::string quote_identifier(std::string_view name);

 private:
  friend class DBIntegrityChecker;
  struct CachedStatement;
  class StatementCache;
  enum class ResultKind { NONE, ROWS, EACH_ROW, LAST_ROW_ID, CHANGES };
  struct Result {
    std::vector<UnicodeIndexableRow> rows;
    std::int64_t number = 0;
  };

  void open_connection();
  void close_connection();
  sqlite3* connection();  // asserts "SQL connection not ready"
  Result execute(std::string_view sql, DBParamsRef params, ResultKind kind);
  Result execute_once(std::string_view sql, DBParamsRef params, ResultKind kind,
                      const std::function<void(const RowReader&)>* on_row = nullptr);
  void end_transaction(std::string_view function, const char* sql);
  // Runs `call` through the retry loop. With `transaction_must_survive`, a failure after which SQLite
  // has ended the transaction that was open before the attempt raises the first error at once.
  template <typename F>
  auto run_with_retries(std::string_view function, F&& call, bool transaction_must_survive = true)
      -> decltype(call());
  // Best effort, no retries: folds the write-ahead log into the main file.
  void try_checkpoint();
  std::string base_name() const;

  void begin_schema_scope();
  void end_schema_scope();
  void begin_scope();
  void commit_scope();
  void fail_scope(std::exception_ptr error);
  void end_scope(bool close_at_end);

  const std::string sys_path_;
  const std::optional<double> timeout_;
  const DBFilePolicy policy_;
  const std::shared_ptr<DBRetryMetricSink> retry_metric_sink_;
  mutable DBLock lock_;
  // Everything below is guarded by lock_.
  sqlite3* connection_ = nullptr;
  std::unique_ptr<StatementCache> statements_;
  int nesting_level_ = 0;
  bool failed_scope_open_ = false;  // a failed scope's rollback failed; the transaction is still open
  bool schema_in_transaction_ = false;  // inside `schema_transaction`: schema statements do not commit
  JournalMode journal_mode_ = JournalMode::DELETE;
  FaultInjector fault_injector_;
};

template <typename F>
auto DB::transaction(F&& body, bool close_at_end) -> std::decay_t<std::invoke_result_t<F&>> {
  std::lock_guard guard(lock_);
  begin_scope();
  struct ScopeEnd {
    DB& db;
    bool close_at_end;
    ~ScopeEnd() { db.end_scope(close_at_end); }
  } scope_end{*this, close_at_end};
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      commit_scope();
    } else {
      auto result = body();
      commit_scope();
      return result;
    }
  } catch (...) {
    fail_scope(std::current_exception());
    throw;
  }
}

template <typename F>
auto DB::schema_transaction(F&& body) -> std::decay_t<std::invoke_result_t<F&>> {
  std::lock_guard guard(lock_);
  begin_schema_scope();
  struct SchemaScopeEnd {
    DB& db;
    ~SchemaScopeEnd() { db.end_schema_scope(); }
  } schema_scope_end{*this};
  return transaction(std::forward<F>(body));
}

}  // namespace quarn
