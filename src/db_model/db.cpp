/*
 * Runs SQL on one SQLite connection per `DB` object, with cached statements, implicit
 * transactions, and retries when SQLite reports an operational error. The calls that run SQL text
 * go through `execute()` or `read_rows()`, which take the lock, enter `run_with_retries()` and do
 * one attempt in `execute_once()`; commits and rollbacks enter the same loop through
 * `end_transaction()`. A data change opens a transaction that stays open until a commit, a
 * rollback or a statement that forces a commit. The scope methods share `nesting_level_`, so only
 * the outermost scope commits or rolls back. Retry metrics are queued per thread and handed to
 * their sink once the thread's last database lock or deferral has gone.
 */
#include "db_model/db.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <cstring>
#include <list>
#include <map>
#include <unordered_map>

#include "conf/configuration.h"
#include "db_model/db_full_disk.h"
#include "db_model/db_integrity_checker.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/text.h"
#include "util/app_metric_sink.h"
#include "util/error_logging/log_processes_holding_file.h"

namespace quarn {
namespace {

// SQLite's name for a database without a file. The retry loop compares against it to leave out the
// full-disk notice and the search for processes holding the file.
constexpr std::string_view kMemoryDatabasePath = ":memory:";

// ---------------------------------------------------------------------------------------------------
// DB_RETRY metrics: queued while the thread holds a database lock, recorded once it holds none.

// The thread's database locks and deferrals, and the metrics it queued meanwhile with their sinks.
struct ThreadMetricState {
  // Counts the locks of all `DBLock` objects this thread holds, nested ones included, plus its
  // live `DBMetricDeferral` objects.
  int deferral_depth = 0;
  // Set while the queue is being handed out. A sink that locks a database itself would otherwise
  // re-enter the hand-out from its own `unlock()`.
  bool recording = false;
  // Each entry shares ownership of its sink, so a metric can still be recorded after the `DB` that
  // queued it has been destroyed.
  std::vector<std::pair<std::shared_ptr<DBRetryMetricSink>, DBRetryMetric>> pending;
};
// One state per thread, so none of it needs a mutex; a metric is recorded by the thread that
// queued it.
thread_local ThreadMetricState t_metrics;

void queue_metric(std::shared_ptr<DBRetryMetricSink> sink, DBRetryMetric metric) {
  t_metrics.pending.emplace_back(std::move(sink), std::move(metric));
}

// The metric as the telemetry collector records it: type "DB_RETRY", module "db", one value per field.
AppMetric to_app_metric(const DBRetryMetric& metric) {
  AppMetric app_metric{.metric_type = "DB_RETRY", .module = "db"};
  app_metric.key_values = {{"db_retry_succeeded", metric.db_retry_succeeded},
                           {"db_name", metric.db_name},
                           {"function", metric.function},
                           {"attempt", metric.attempt},
                           {"initial_exception", metric.initial_exception}};
  // Set only when the loop gave up, so a retry that succeeded has no such key.
  if (metric.final_exception) app_metric.key_values["final_exception"] = *metric.final_exception;
  return app_metric;
}

class AppMetricDBRetrySink : public DBRetryMetricSink {
 public:
  void record_db_retry(const DBRetryMetric& metric) override { record_app_metric(to_app_metric(metric)); }
};

// Called after each release of a lock or deferral, and does its work only at the outermost one.
// Metrics that a sink queues while it is recording stay in the queue until the thread's next
// release.
void record_pending_metrics_if_free() {
  if (t_metrics.deferral_depth > 0 || t_metrics.recording || t_metrics.pending.empty()) return;
  t_metrics.recording = true;
  // The queue is emptied before the loop because a sink may cause new metrics to be queued, and
  // appending to the vector being iterated would invalidate the iteration.
  auto pending = std::move(t_metrics.pending);
  t_metrics.pending.clear();
  for (const auto& [sink, metric] : pending) {
    // Nothing may escape from here: the callers are `unlock()` and a destructor, where an
    // exception would end the process. One failing sink also must not keep the remaining metrics
    // from being recorded.
    try {
      sink->record_db_retry(metric);
    } catch (const std::exception& e) {
      QLOG_OPT(::quarn::log::Level::ERROR, {.no_remote_log = true}, "could not record DB_RETRY metric: {}", e.what());
    } catch (...) {
      QLOG_OPT(::quarn::log::Level::ERROR, {.no_remote_log = true}, "could not record DB_RETRY metric");
    }
  }
  t_metrics.recording = false;
}

// ---------------------------------------------------------------------------------------------------
// Statements.

enum class StatementKind { READ, DATA_CHANGE, OTHER };

// Only `word` is folded to upper case, so `keyword` must be given in capitals.
bool keyword_is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (os::ascii_upper(word[i]) != keyword[i]) return false;
  }
  return true;
}

// The first keyword decides: reads leave transactions alone, data changes open one, anything else
// (schema statements, pragmas, transaction control) first commits an open one.
StatementKind classify(std::string_view sql, sqlite3_stmt* statement) {
  std::size_t start = 0;
  // Opening parentheses are skipped along with white space, so " (select 1)" yields the word
  // "select" and counts as a read.
  while (start < sql.size() && (sql[start] == ' ' || sql[start] == '\t' || sql[start] == '\n' || sql[start] == '\r' ||
                                sql[start] == '(')) {
    ++start;
  }
  std::size_t end = start;
  while (end < sql.size() && ((sql[end] >= 'a' && sql[end] <= 'z') || (sql[end] >= 'A' && sql[end] <= 'Z'))) ++end;
  const std::string_view word = sql.substr(start, end - start);
  if (keyword_is(word, "SELECT") || keyword_is(word, "VALUES") || keyword_is(word, "EXPLAIN")) return StatementKind::READ;
  if (keyword_is(word, "INSERT") || keyword_is(word, "UPDATE") || keyword_is(word, "DELETE") ||
      keyword_is(word, "REPLACE")) {
    return StatementKind::DATA_CHANGE;
  }
  // A WITH clause can introduce a SELECT as well as an INSERT, UPDATE or DELETE, so the first word
  // does not settle it and the prepared statement is asked instead.
  if (keyword_is(word, "WITH")) {
    return sqlite3_stmt_readonly(statement) ? StatementKind::READ : StatementKind::DATA_CHANGE;
  }
  return StatementKind::OTHER;
}

// The name goes into the metrics' exception texts. An error that is none of the four derived
// classes is reported under the base name.
const char* error_class_name(const SQLiteError& error) {
  if (dynamic_cast<const SQLiteOperationalError*>(&error)) return "SQLiteOperationalError";
  if (dynamic_cast<const SQLiteIntegrityError*>(&error)) return "SQLiteIntegrityError";
  if (dynamic_cast<const SQLiteProgrammingError*>(&error)) return "SQLiteProgrammingError";
  if (dynamic_cast<const SQLiteDataError*>(&error)) return "SQLiteDataError";
  return "SQLiteError";
}

std::string describe(const SQLiteError& error) {
  return fmt::format("{}({})", error_class_name(error), DBValue(error.what()).repr());
}

// Rethrowing is the way to get at the type behind the pointer. The pointer must not be null, as
// rethrowing a null one is undefined.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SQLiteError& e) {
    return describe(e);
  } catch (...) {
    return exception_text(error);
  }
}

[[noreturn]] void throw_connection_error(sqlite3* connection, int code) {
  throw_sqlite_error(code, connection != nullptr ? sqlite3_errmsg(connection) : "");
}

void exec_simple(sqlite3* connection, const char* sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(connection, sql, nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and freed before the throw leaves the
    // function.
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    throw_sqlite_error(sqlite3_extended_errcode(connection), std::move(text));
  }
}

// Positions count from 1, as SQLite's do. Text and blobs are bound without a copy (SQLITE_STATIC),
// so the caller's bytes must stay alive and unchanged until the statement has finished running.
void bind(sqlite3_stmt* statement, int position, const DBValueView& value) {
  int code = SQLITE_OK;
  switch (value.kind) {
    case DBValueView::Kind::NULL_VALUE:
      code = sqlite3_bind_null(statement, position);
      break;
    case DBValueView::Kind::INTEGER:
      code = sqlite3_bind_int64(statement, position, value.integer);
      break;
    case DBValueView::Kind::LARGE_UNSIGNED:
      // SQLite integers end at 9223372036854775807; a larger unsigned value is refused here rather
      // than wrapped to a negative number.
      throw SQLiteDataError(SQLITE_TOOBIG,
                            fmt::format("integer {} does not fit in a signed 64-bit SQLite integer", value.large_unsigned));
    case DBValueView::Kind::REAL:
      code = sqlite3_bind_double(statement, position, value.real);
      break;
    case DBValueView::Kind::TEXT:
      code = sqlite3_bind_text64(statement, position, value.bytes.data(), value.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case DBValueView::Kind::BLOB:
      code = sqlite3_bind_blob64(statement, position, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
      break;
  }
  if (code != SQLITE_OK) throw_connection_error(sqlite3_db_handle(statement), code);
}

// Copies the value out, so the result outlives the next step of the statement. Any type not
// listed, which means NULL, becomes an empty `DBValue`.
DBValue column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return DBValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return DBValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
      // Taking the length from SQLite also keeps text with embedded zero bytes whole.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return DBValue(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      return DBValue(DBBlob(data, data + size));
    }
    default:
      return DBValue();
  }
}

std::string join_quoted(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += separator;
    text += DB::quote_identifier(names[i]);
  }
  return text;
}

// Two entries, a ascending and b descending, give `"a" asc, "b" desc`; an empty list gives empty
// text, and `select()` then leaves out the ORDER BY.
std::string order_by_clause(const OrderByList& order_by_list) {
  std::string text;
  for (std::size_t i = 0; i < order_by_list.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("{} {}", DB::quote_identifier(order_by_list[i].first), to_string(order_by_list[i].second));
  }
  return text;
}

int number_of_lock_attempts() {
  return static_cast<int>(Configuration::get_shared_instance().get_int("db.number_of_lock_attempts"));
}

double min_time_between_lock_attempts() {
  return Configuration::get_shared_instance().get_double("db.min_time_between_lock_attempts");
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

std::string_view to_string(OrderBy order) { return order == OrderBy::ASCENDING ? "asc" : "desc"; }

// One sink is shared by all databases that were constructed without one of their own.
std::shared_ptr<DBRetryMetricSink> app_metric_db_retry_sink() {
  static const auto sink = std::make_shared<AppMetricDBRetrySink>();
  return sink;
}

// -----------------------------------------------------------------------------------------------------

void DBLock::lock() {
  mutex_.lock();
  // The thread that holds the mutex may lock again: `rollback()` does so when it calls
  // `end_transaction()`. Only the first level records the owner. `depth_` is a plain counter
  // because it is touched only while the mutex is held.
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
  ++t_metrics.deferral_depth;
}

bool DBLock::try_lock() {
  // A failed attempt leaves the deferral count alone, since no `unlock()` will follow to lower it.
  if (!mutex_.try_lock()) return false;
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
  ++t_metrics.deferral_depth;
  return true;
}

void DBLock::unlock() {
  --t_metrics.deferral_depth;
  // The owner is cleared while the mutex is still held; done later, it could wipe out the entry of
  // the thread that locks next.
  if (--depth_ == 0) owner_.store(std::thread::id{}, std::memory_order_release);
  mutex_.unlock();
  // Comes after the mutex is released, so that a sink does not run under this lock.
  record_pending_metrics_if_free();
}

// Holds metrics back for as long as the object lives, without locking a database; it must be
// destroyed on the thread that created it, as the count is per thread.
DBMetricDeferral::DBMetricDeferral() { ++t_metrics.deferral_depth; }

DBMetricDeferral::~DBMetricDeferral() {
  --t_metrics.deferral_depth;
  record_pending_metrics_if_free();
}

// -----------------------------------------------------------------------------------------------------

struct DB::CachedStatement {
  sqlite3_stmt* statement = nullptr;
  StatementKind kind = StatementKind::OTHER;
  // Shared with the rows and row readers made from this statement, so rows stay usable after the
  // entry is evicted or the connection closed. A change of names replaces the vector and does not
  // alter it.
  std::shared_ptr<const std::vector<std::string>> column_names;
  // The statement's count of automatic re-preparations when column_names was read: a change of
  // layout that may rename its columns re-prepares it.
  int column_names_prepared = -1;
  std::list<const std::string*>::iterator lru_position;  // in StatementCache::lru_
};

// Prepared statements by their text, the least recently used dropped beyond the capacity. A look-up
// is made with the statement's text as it is (a string_view): a statement that is cached costs no
// allocation, and the statement used last (a loop of inserts) is found by one comparison.
class DB::StatementCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // Returns the entry for this exact text, preparing it at the first use. The reference stays good
  // until the entry is evicted or the cache cleared. If preparing fails, nothing is added.
  CachedStatement& get(sqlite3* connection, std::string_view sql) {
    if (last_used_ != nullptr && *lru_.front() == sql) return *last_used_;
    auto it = entries_.find(sql);
    if (it != entries_.end()) {
      // Splicing moves the list node itself, so the iterator stored in the entry remains valid and
      // no memory is allocated.
      lru_.splice(lru_.begin(), lru_, it->second.lru_position);
      last_used_ = &it->second;
      return it->second;
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte. The PERSISTENT flag
    // tells SQLite that the statement will be kept for a long time.
    const int code = sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &statement, &tail);
    if (code != SQLITE_OK) throw_connection_error(connection, code);
    // SQLite reports success with no statement for text that holds only white space or comments.
    if (statement == nullptr) {
      throw SQLiteProgrammingError(SQLITE_MISUSE, "empty statement");
    }
    if (tail != nullptr && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(statement);
      throw SQLiteProgrammingError(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
    // Evicting before inserting keeps the cache at 128 entries or fewer: with 128 present, the
    // oldest goes first and the new one brings the count back to 128.
    if (entries_.size() >= kCapacity) evict_oldest();
    const auto inserted = entries_.try_emplace(std::string(sql)).first;
    CachedStatement& entry = inserted->second;
    entry.statement = statement;
    entry.kind = classify(sql, statement);
    // The list points at the map's own key. An unordered_map keeps its elements in place when it
    // rehashes, so this pointer and `last_used_` survive later insertions.
    lru_.push_front(&inserted->first);
    entry.lru_position = lru_.begin();
    last_used_ = &entry;
    return entry;
  }

  void clear() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
    entries_.clear();
    lru_.clear();
    last_used_ = nullptr;
  }

 private:
  // A transparent hash, together with `std::equal_to<>`, lets `find()` take a string_view without
  // building a std::string first.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  void evict_oldest() {
    // The short cut might refer to the entry about to go, so it is dropped first.
    last_used_ = nullptr;
    auto it = entries_.find(*lru_.back());
    sqlite3_finalize(it->second.statement);
    // The list holds a pointer to the key inside the map entry, so the list node goes before the
    // entry that owns the key.
    lru_.pop_back();
    entries_.erase(it);
  }

  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> entries_;
  std::list<const std::string*> lru_;  // the keys of entries_, most recently used first
  CachedStatement* last_used_ = nullptr;  // the entry of lru_.front(), or nullptr
};

// -----------------------------------------------------------------------------------------------------

DB::DB(std::string sys_path, std::optional<double> timeout, std::shared_ptr<DBRetryMetricSink> retry_metric_sink)
    : sys_path_(std::move(sys_path)),
      timeout_(timeout),
      policy_(DBFilePolicies::policy_for_path(sys_path_)),
      retry_metric_sink_(retry_metric_sink ? std::move(retry_metric_sink) : app_metric_db_retry_sink()),
      statements_(std::make_unique<StatementCache>()) {
  QLOG_DEBUG("sqlite version {}", sqlite3_libversion());
  std::lock_guard guard(lock_);
  try {
    // The file's entry is checked before a connection to it exists; the second check further down
    // needs the open connection, since the checker works through this object.
    if (policy_.integrity_check) DBIntegrityChecker::check_file_entry(sys_path_, policy_.delete_if_corrupt);
    open_connection();
    if (policy_.integrity_check) {
      DBIntegrityChecker checker(*this, policy_.delete_if_corrupt);
      // A false result means the connection is not to be kept: it is closed and opened again
      // before the journal settings are applied, as those must reach the connection that stays in
      // use.
      if (!checker.check_and_recover()) {
        close_connection();
        open_connection();
      }
    }
    // The mode is remembered because `rollback()` and `close_connection()` act differently without
    // a journal. DELETE is SQLite's default for a database file, taken when the policy names no
    // mode.
    journal_mode_ = JournalMode::DELETE;
    if (policy_.journal_mode) {
      journal_mode_ = *policy_.journal_mode;
      query(fmt::format("PRAGMA journal_mode = {}", to_string(journal_mode_)));
    }
    if (policy_.exclusive_locking) query("PRAGMA locking_mode=EXCLUSIVE");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection has to
    // be closed here.
    close_connection();
    throw;
  }
}

DB::~DB() {
  std::lock_guard guard(lock_);
  close_connection();
}

// Sets `connection_` only after the open succeeded and the handle is configured, so a failure
// leaves it as it was. NOMUTEX turns off SQLite's own locking of the connection, which leaves
// `lock_` to serialize its use.
void DB::open_connection() {
  sqlite3* connection = nullptr;
  const int code = sqlite3_open_v2(sys_path_.c_str(), &connection,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // the message is copied first because closing frees it.
    std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    sqlite3_close_v2(connection);
    throw_sqlite_error(code, fmt::format("{}: {}", message, sys_path_));
  }
  sqlite3_extended_result_codes(connection, 1);
  // SQLite takes milliseconds: a timeout of 1.5 becomes 1500, and none given becomes 5000. This
  // wait happens inside SQLite, within a single attempt of the retry loop.
  sqlite3_busy_timeout(connection, static_cast<int>(timeout_.value_or(5.0) * 1000.0));
  // A double-quoted name that matches no column must be an error, not a text literal.
  sqlite3_db_config(connection, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  connection_ = connection;
}

// Does nothing when already closed, so `close()`, the end of a scope and the destructor may follow
// one another.
void DB::close_connection() {
  if (connection_ == nullptr) return;
  // With a journal, an open transaction is committed only outside all scopes and when no failed
  // scope left it behind; otherwise closing rolls it back. With journal mode OFF it is committed
  // in each case.
  if (!sqlite3_get_autocommit(connection_) && (journal_mode_ == JournalMode::OFF || (nesting_level_ == 0 && !failed_scope_open_))) {
    // Statements run outside a transaction scope reported success to their callers: keep them rather
    // than let closing roll them back (a file without a journal cannot roll back safely anyway).
    // Only what a failed scope could not roll back is dropped.
    char* message = nullptr;
    if (sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) {
      QLOG_WARNING("could not commit {:>} before closing it: {}", base_name(), message != nullptr ? message : "");
    }
    sqlite3_free(message);
  }
  // Statements must be finalized before the close: with some left, `sqlite3_close_v2` still
  // reports success but keeps the connection alive until they are gone.
  statements_->clear();
  const bool closed = sqlite3_close_v2(connection_) == SQLITE_OK;
  connection_ = nullptr;
  failed_scope_open_ = false;
  if (policy_.integrity_check) DBIntegrityChecker::record_closed_in_order(*this, closed);
}

bool DB::is_open() const {
  std::lock_guard guard(lock_);
  return connection_ != nullptr;
}

void DB::close() {
  std::lock_guard guard(lock_);
  close_connection();
}

sqlite3* DB::connection() {
  quarn_assert(connection_ != nullptr, "SQL connection not ready");
  return connection_;
}

std::string DB::base_name() const {
  // "/data/main.db" gives "main.db"; a path without a slash is returned whole.
  const auto slash = sys_path_.find_last_of('/');
  return slash == std::string::npos ? sys_path_ : sys_path_.substr(slash + 1);
}

// Wraps a name for use in SQL text, where a parameter cannot stand for a table or column. Inner
// quotes are doubled, so `a"b` becomes `"a""b"`.
std::string DB::quote_identifier(std::string_view name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"') text += '"';
    text += c;
  }
  return text + "\"";
}

void DB::set_fault_injector(FaultInjector injector) {
  std::lock_guard guard(lock_);
  fault_injector_ = std::move(injector);
}

// -----------------------------------------------------------------------------------------------------
// The retry loop.

template <typename F>
auto DB::run_with_retries(std::string_view function, F&& call, bool transaction_must_survive) -> decltype(call()) {
  // Kept from the first failure on, because that is the error thrown in the end: later attempts
  // may fail in another way that says less about the cause.
  std::optional<SQLiteOperationalError> first_error;
  int attempts = 1;  // read at the first failure; one attempt until then
  // Quiet unless an earlier attempt failed. After two failures and a success, `attempt` is 3 and
  // the log speaks of 2 failed attempts. The metrics database queues nothing about itself, which
  // would feed metrics back into the store that is failing.
  auto note_success = [&](int attempt) {
    if (!first_error) return;
    QLOG_DEBUG("succeeded after {} failed attempts", attempt - 1);
    if (!policy_.is_metrics_collector_db) {
      queue_metric(retry_metric_sink_, {.db_retry_succeeded = true, .db_name = base_name(),
                                        .function = std::string(function), .attempt = attempt,
                                        .initial_exception = describe(*first_error)});
    }
  };
  for (int attempt = 1;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    // Must be read before the call, since it is compared with the state afterwards to tell whether
    // SQLite ended the transaction during this attempt.
    const bool was_in_transaction = connection_ != nullptr && !sqlite3_get_autocommit(connection_);
    try {
      // The injector is asked at every attempt, before the real call. A code other than SQLITE_OK
      // takes the same path as a genuine SQLite error, so retries can be exercised.
      if (fault_injector_) {
        if (const int code = fault_injector_(function); code != SQLITE_OK) throw_sqlite_error(code, "");
      }
      // A void result cannot be stored in a variable, so the two cases need separate branches.
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        note_success(attempt);
        return;
      } else {
        auto result = call();
        note_success(attempt);
        return result;
      }
    } catch (const SQLiteOperationalError& error) {
      if (!first_error) {
        first_error = error;
        attempts = number_of_lock_attempts();
      }
      if (policy_.is_metrics_collector_db) {
        QLOG_INFO("failed: {} on db {:>} without sending to metric collector. ex: {}", function, base_name(),
                  error.what());
      } else {
        QLOG_WARNING("failed: {} on db {:>}. ex: {}", function, base_name(), error.what());
      }
      if (error.primary_code() == SQLITE_FULL && sys_path_ != kMemoryDatabasePath) notify_db_full_disk(sys_path_);
      // SQLite ends the open transaction itself after some failures (a full disk, an I/O error, a
      // COMMIT that could not be written): what it held is gone, and trying again would report
      // success for work that was never stored, or store only the part after the failure.
      const bool transaction_lost = transaction_must_survive && was_in_transaction && connection_ != nullptr &&
                                    sqlite3_get_autocommit(connection_);
      if (transaction_lost) {
        QLOG_WARNING("{} on db {:>} failed and SQLite rolled the open transaction back; not trying again", function,
                     base_name());
      }
      // Telemetry is dropped, not written again and again, while its disk is full: the attempts
      // would hold the metrics store, and every thread that records a metric meanwhile, and log
      // each attempt, for as long as the loop lasts.
      const bool telemetry_on_full_disk = policy_.is_metrics_collector_db && error.primary_code() == SQLITE_FULL;
      // With 3 attempts configured, the third failure ends the loop. A lost transaction or a full
      // disk under the telemetry store ends it at once, whatever number is left.
      if (attempt >= attempts || transaction_lost || telemetry_on_full_disk) {
        // A transaction lost at the first attempt queues no metric, since nothing was retried.
        if (!policy_.is_metrics_collector_db && (attempt > 1 || !transaction_lost)) {
          queue_metric(retry_metric_sink_, {.db_retry_succeeded = false, .db_name = base_name(),
                                            .function = std::string(function), .attempt = attempt,
                                            .initial_exception = describe(*first_error),
                                            .final_exception = describe(error)});
        }
        if (!transaction_lost && !policy_.is_metrics_collector_db && sys_path_ != kMemoryDatabasePath) {
          log_processes_holding_file(sys_path_);
        }
        QLOG_DEBUG("received sqlite3 error with args {}", first_error->what());
        throw *first_error;
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
      // The minimum time counts from the start of the attempt, not from its failure: with a
      // minimum of 0.5 s and an attempt that took 0.2 s, the thread sleeps 0.3 s. An attempt that
      // already waited longer inside SQLite's busy timeout is followed at once by the next. A lock
      // held by the caller stays held during the sleep.
      const double remaining = min_time_between_lock_attempts() - elapsed.count();
      if (remaining > 0) {
        QLOG_DEBUG("sleeping for {}", remaining);
        std::this_thread::sleep_for(std::chrono::duration<double>(remaining));
      } else {
        QLOG_DEBUG("skipping sleep because we've exceeded the min wait time");
      }
    } catch (const SQLiteError& error) {
      QLOG_DEBUG("received sqlite3 error with args {}", error.what());
      // Errors that are not operational are not retried. Those whose code means a damaged file are
      // rethrown as `DatabaseDamagedError` with the path added; one that already has that type
      // passes through unchanged.
      if (is_damaged_database_code(error.code()) && dynamic_cast<const DatabaseDamagedError*>(&error) == nullptr) {
        throw DatabaseDamagedError(error.code(), sys_path_, error.what());
      }
      throw;
    }
  }
}

DB::Result DB::execute(std::string_view sql, DBParamsRef params, ResultKind kind) {
  std::lock_guard guard(lock_);
  return run_with_retries("execute", [&] { return execute_once(sql, params, kind); });
}

DB::Result DB::execute_once(std::string_view sql, DBParamsRef params, ResultKind kind,
                            const std::function<void(const RowReader&)>* on_row) {
  // One attempt, to be run with the lock held. `on_row` is required for `EACH_ROW` and not used
  // for the other kinds.
  sqlite3* conn = connection();
  CachedStatement& entry = statements_->get(conn, sql);
  sqlite3_stmt* statement = entry.statement;
  // The bindings are left as they are: every run binds every parameter anew (the count is checked
  // below), and SQLite reads a bound text or blob only while the statement runs.
  struct Reset {
    sqlite3_stmt* statement;
    // Runs on each way out, exceptions included. A statement left unfinished would keep its read
    // lock on the database and could not be bound again for the next run.
    ~Reset() { sqlite3_reset(statement); }
  } reset{statement};

  // Because old bindings are not cleared, a missing parameter would silently reuse the value of an
  // earlier run; the count check rules that out.
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    throw SQLiteProgrammingError(SQLITE_MISUSE,
                                 fmt::format("Incorrect number of bindings supplied. The current statement uses {}, "
                                             "and there are {} supplied.",
                                             expected, params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) bind(statement, static_cast<int>(i + 1), params.view(i));

  // SQLite by itself would commit each change separately. Here the first of two inserts finds
  // autocommit on and sends BEGIN, the second joins that transaction, and both wait for a commit.
  if (entry.kind == StatementKind::DATA_CHANGE) {
    if (sqlite3_get_autocommit(conn)) exec_simple(conn, "BEGIN");
  } else if (entry.kind == StatementKind::OTHER) {
    if (!sqlite3_get_autocommit(conn) && !schema_in_transaction_) exec_simple(conn, "COMMIT");
  }

  Result result;
  // The columns are read at the first row: a change of layout since the last run re-prepares the
  // statement in its first step, and may change them.
  int columns = 0;
  auto read_column_names = [&] {
    columns = sqlite3_column_count(statement);
    if (columns == 0) return;
    // The last argument, 0, reads the counter without resetting it, so it can be compared from run
    // to run. An unchanged count means the names need no comparison.
    const int prepared = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
    bool names_current = entry.column_names && static_cast<int>(entry.column_names->size()) == columns;
    if (names_current && prepared != entry.column_names_prepared) {
      for (int c = 0; names_current && c < columns; ++c) {
        names_current = (*entry.column_names)[static_cast<std::size_t>(c)] == sqlite3_column_name(statement, c);
      }
    }
    entry.column_names_prepared = prepared;
    // When the names turn out to be the same, the old vector is kept, and rows of several runs go
    // on sharing it.
    if (!names_current) {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) names->emplace_back(sqlite3_column_name(statement, c));
      entry.column_names = std::move(names);
    }
  };
  for (bool first = true;; first = false) {
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) throw_connection_error(conn, code);
    // Rows of the other kinds are skipped, but stepping continues to the end, because a statement
    // that returns rows may not have finished its work before then.
    if (kind != ResultKind::ROWS && kind != ResultKind::EACH_ROW) continue;
    if (first) read_column_names();
    if (kind == ResultKind::ROWS) {
      std::vector<DBValue> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) values.push_back(column_value(statement, c));
      result.rows.emplace_back(entry.column_names, std::move(values));
    } else {
      (*on_row)(RowReader(statement, entry.column_names));
    }
  }
  // Both numbers belong to the connection, not the statement, so they are read before the lock is
  // released and another thread can change them. An insert that adds no row leaves the id of an
  // earlier one here.
  if (kind == ResultKind::LAST_ROW_ID) result.number = sqlite3_last_insert_rowid(conn);
  if (kind == ResultKind::CHANGES) result.number = sqlite3_changes64(conn);
  return result;
}

// `sql` must be exactly "COMMIT" for the call to be treated as a commit.
void DB::end_transaction(std::string_view function, const char* sql) {
  std::lock_guard guard(lock_);
  // A rollback that SQLite finished itself has done its work; a commit it rolled back has failed.
  const bool is_commit = std::string_view(sql) == "COMMIT";
  run_with_retries(
      function,
      [&] {
        sqlite3* conn = connection();
        // Without an open transaction there is nothing to send, and the call succeeds. This is
        // also why a commit needs the flag below: once SQLite has rolled back, a second attempt
        // would come here, do nothing and look like success.
        if (!sqlite3_get_autocommit(conn)) exec_simple(conn, sql);
      },
      is_commit);
  // Reached only when the transaction has ended; after an exception the mark stays as it was.
  failed_scope_open_ = false;
}

void DB::commit() { end_transaction("commit", "COMMIT"); }

void DB::rollback() {
  // Locked here already, so that the journal mode is read and the transaction ended as one step.
  std::lock_guard guard(lock_);
  if (journal_mode_ == JournalMode::OFF) {
    // Without a journal SQLite cannot undo anything, and ROLLBACK would leave the file undefined:
    // what was written stays, and the transaction is ended by committing it.
    end_transaction("commit", "COMMIT");
    return;
  }
  end_transaction("rollback", "ROLLBACK");
}

void DB::try_checkpoint() {
  if (connection_ == nullptr) return;
  // The result is ignored, so a checkpoint that cannot finish goes unnoticed by the caller.
  // TRUNCATE cuts the write-ahead log to zero length when it succeeds.
  sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// -----------------------------------------------------------------------------------------------------
// Transaction scopes.

void DB::begin_schema_scope() {
  // A schema scope starts by committing what is pending, which would cut an enclosing scope's
  // transaction in two; hence it must be the outermost.
  quarn_assert(nesting_level_ == 0, "a schema transaction must be the outermost transaction scope");
  commit();
  schema_in_transaction_ = true;
  try {
    // IMMEDIATE takes the write lock at the start, so contention with another writer shows here,
    // where only the BEGIN has to be repeated, and not halfway through the schema changes.
    run_with_retries("execute", [&] { exec_simple(connection(), "BEGIN IMMEDIATE"); });
  } catch (...) {
    // If the flag stayed set, later schema statements would no longer commit the transaction open
    // before them.
    schema_in_transaction_ = false;
    throw;
  }
}

void DB::end_schema_scope() { schema_in_transaction_ = false; }

void DB::begin_scope() { ++nesting_level_; }

void DB::commit_scope() {
  // Must be called before `end_scope()` lowers the level. With two scopes open, the inner call
  // sees 2 and does nothing; after the inner scope ends, the outer call sees 1 and commits for
  // both.
  if (nesting_level_ == 1) commit();
}

void DB::fail_scope(std::exception_ptr error) {
  // A nested scope leaves the rollback to the outermost one, which holds the transaction.
  if (nesting_level_ != 1) return;
  QLOG_DEBUG("rolling back due to {}", describe(error));
  try {
    rollback();
  } catch (const SQLiteOperationalError&) {
    // The original error is what the caller needs to see; what could not be rolled back must never
    // be committed by a later close.
    failed_scope_open_ = true;
  }
}

void DB::end_scope(bool close_at_end) {
  --nesting_level_;
  // Closing is honoured only at the outermost level, and the level is lowered first, because
  // `close_connection()` commits pending work only when it finds level 0 and no failed scope.
  if (nesting_level_ == 0 && close_at_end) close_connection();
}

// -----------------------------------------------------------------------------------------------------
// Operations.

std::vector<UnicodeIndexableRow> DB::integrity_check() { return fetch_all("PRAGMA integrity_check"); }

// REINDEX rebuilds the indexes from the table contents, so it helps against damaged indexes but
// not against damaged tables.
void DB::attempt_recovery() { query("REINDEX"); }

std::int64_t DB::version() {
  auto rows = fetch_all("PRAGMA user_version");
  return rows.empty() ? 0 : rows.front()[0].as_int64();
}

void DB::set_version(std::int64_t version) { query(fmt::format("PRAGMA user_version = {}", version)); }

bool DB::has_column(std::string_view table, std::string_view column) {
  for (const auto& row : fetch_all(fmt::format("PRAGMA table_info({})", quote_identifier(table)))) {
    // Column 1 of `table_info` is the column's name. The comparison is case-sensitive, unlike
    // SQLite's own matching of names; a table that does not exist yields no rows and so false.
    if (row.size() > 1 && row[1].is_text() && row[1].as_text() == column) return true;
  }
  return false;
}

bool DB::does_table_exist(std::string_view table_name) {
  // Counts tables only, so a view of that name gives false. COUNT yields one row even when nothing
  // matches.
  return select_aggregate("sqlite_master", "COUNT(*)", "type='table' AND name=?", {DBValue(table_name)}) ==
         DBValue(1);
}

// Table and column names are quoted, but `where_sql` enters the statement as it stands; values
// belong in `where_params`, in the order of its question marks. An empty list of fields selects
// all columns.
std::vector<UnicodeIndexableRow> DB::select(std::string_view table_name,
                                            const std::vector<std::string>& returned_field_names,
                                            std::string_view where_sql, const DBParams& where_params,
                                            const OrderByList& order_by_list) {
  std::string sql = fmt::format("SELECT {} FROM {}",
                                returned_field_names.empty() ? std::string("*") : join_quoted(returned_field_names, ","),
                                quote_identifier(table_name));
  if (!where_sql.empty()) sql += fmt::format(" WHERE {}", where_sql);
  if (!order_by_list.empty()) sql += fmt::format(" ORDER BY {}", order_by_clause(order_by_list));
  return fetch_all(sql, where_params);
}

// `aggregate` is an SQL expression such as COUNT(*) and is not quoted. Over no matching rows,
// COUNT gives 0, while MAX or SUM gives a NULL value.
DBValue DB::select_aggregate(std::string_view table_name, std::string_view aggregate, std::string_view where_sql,
                             const DBParams& where_params) {
  std::string sql = fmt::format("SELECT {} FROM {}", aggregate, quote_identifier(table_name));
  if (!where_sql.empty()) sql += fmt::format(" WHERE {}", where_sql);
  auto rows = fetch_all(sql, where_params);
  if (rows.empty() || rows.front().size() == 0) return DBValue();
  return rows.front()[0];
}

// Builds the condition from pairs of name and value, joined by AND. Names a and b with the value 1
// and the list 2, 3 become `"a"=? AND "b" IN (?, ?)` with the parameters 1, 2, 3. No names at all
// selects every row.
std::vector<UnicodeIndexableRow> DB::select_rows_by_keys(std::string_view table_name,
                                                         const std::vector<std::string>& field_names,
                                                         const std::vector<DBKeyValue>& field_values,
                                                         const std::vector<std::string>& returned_field_names,
                                                         const OrderByList& order_by_list) {
  quarn_assert(field_names.size() == field_values.size(), "field names and values should have the same length");
  std::string where;
  DBParams params;
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    if (i > 0) where += " AND ";
    // An empty list gives `IN ()`, which SQLite accepts and which matches no row. A single NULL
    // value matches none either, as `=` is never true for NULL.
    if (const auto* list = std::get_if<std::vector<DBValue>>(&field_values[i])) {
      std::string marks;
      for (std::size_t j = 0; j < list->size(); ++j) marks += j == 0 ? "?" : ", ?";
      where += fmt::format("{} IN ({})", quote_identifier(field_names[i]), marks);
      params.insert(params.end(), list->begin(), list->end());
    } else {
      where += fmt::format("{}=?", quote_identifier(field_names[i]));
      params.push_back(std::get<DBValue>(field_values[i]));
    }
  }
  return select(table_name, returned_field_names, where, params, order_by_list);
}

std::optional<UnicodeIndexableRow> DB::select_row_by_unique_keys(std::string_view table_name,
                                                                 const std::vector<std::string>& unique_field_names,
                                                                 const std::vector<DBValue>& unique_field_values) {
  // Each value is wrapped as a single key value, so the look-up uses `=` for each field and not
  // IN.
  std::vector<DBKeyValue> values(unique_field_values.begin(), unique_field_values.end());
  auto rows = select_rows_by_keys(table_name, unique_field_names, values);
  quarn_assert(rows.size() <= 1, "Should never find more than one row for a unique key. {},{}", unique_field_names,
               unique_field_values);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t DB::insert(std::string_view sql, DBParamsRef params) {
  return execute(sql, params, ResultKind::LAST_ROW_ID).number;
}

std::int64_t DB::update(std::string_view sql, DBParamsRef params) {
  return execute(sql, params, ResultKind::CHANGES).number;
}

bool DB::delete_rows(std::string_view sql, DBParamsRef params) {
  // The number of deleted rows is not reported: the result is true whenever no exception is
  // thrown. `update()` is the call that returns a count.
  execute(sql, params, ResultKind::NONE);
  return true;
}

bool DB::query(std::string_view sql, DBParamsRef params) {
  execute(sql, params, ResultKind::NONE);
  return true;
}

std::vector<UnicodeIndexableRow> DB::fetch_all(std::string_view sql, DBParamsRef params) {
  return execute(sql, params, ResultKind::ROWS).rows;
}

DBValue DB::RowReader::value(std::size_t column) const { return column_value(statement_, static_cast<int>(column)); }

namespace {

// Inlined: it runs once per column of every row read.
[[gnu::always_inline]] inline DBValueView column_view(sqlite3_stmt* statement, int c) {
  // Unlike `column_value()`, this copies nothing: text and blob views point into SQLite's memory
  // and hold only until the statement is stepped or reset. A row callback must copy what it wants
  // to keep.
  switch (sqlite3_column_type(statement, c)) {
    case SQLITE_INTEGER:
      return DBValueView::of_integer(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
    case SQLITE_FLOAT:
      return DBValueView::of_real(sqlite3_column_double(statement, c));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      return DBValueView::of_bytes(DBValueView::Kind::TEXT,
                                   std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, c));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
      return DBValueView::of_bytes(DBValueView::Kind::BLOB, std::string_view(data, size));
    }
    default:
      return {};
  }
}

}  // namespace

DBValueView DB::RowReader::view(std::size_t column) const { return column_view(statement_, static_cast<int>(column)); }

void DB::RowReader::views(std::span<DBValueView> views) const {
  // Fewer views than columns are allowed and take the leading columns; more would read past the
  // row.
  quarn_assert(views.size() <= size(), "{} columns asked of a row of {}", views.size(), size());
  for (std::size_t c = 0; c < views.size(); ++c) new (&views[c]) DBValueView(column_view(statement_, static_cast<int>(c)));
}

std::optional<std::string_view> DB::RowReader::text(std::size_t column) const {
  const int c = static_cast<int>(column);
  // The type is checked before reading, because `sqlite3_column_text` would convert a number to
  // text in place. A number, a blob or NULL gives nullopt.
  if (sqlite3_column_type(statement_, c) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, c));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, c)));
}

void DB::read_rows(std::string_view sql, DBParamsRef params, const std::function<void()>& on_attempt,
                   const std::function<void(const RowReader&)>& on_row) {
  // The lock is held while `on_row` runs, so a slow callback keeps other threads away from this
  // database.
  std::lock_guard guard(lock_);
  run_with_retries("execute", [&] {
    // A retry starts again at the first row. If an attempt fails after 3 rows, those rows are
    // delivered a second time, so `on_attempt` is where the caller discards what it has collected.
    if (on_attempt) on_attempt();
    execute_once(sql, params, ResultKind::EACH_ROW, &on_row);
  });
}

}  // namespace quarn
