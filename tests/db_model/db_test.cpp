/*
 * Runs DB against SQLite files to check retries, transactions, statements and per-file journal
 * settings. Lock and I/O errors are mostly simulated by a fault injector, which is given the name
 * of the step being attempted and returns SQLITE_OK to let it proceed or an error code to fail it.
 * Failed attempts are logged, and a retried call leaves one metric in a sink, delivered only after
 * the database locks held by the caller are released. Tests therefore look at metrics after a call
 * or guard has ended. Committed state is checked through a second connection or by reopening the
 * file.
 */
#include "db_model/db.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "util/app_metric_sink.h"
#include "support/recording_app_metric_sink.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::DBTest;
using test_support::ScopedDBFileLocation;

// Gives the retry tests one database with a table t and a sink for its metrics. The sink watches
// db_ so that a test can ask afterwards whether a metric was recorded while the lock was held.
class DBRetryTest : public DBTest {
 protected:
  DBRetryTest() {
    // Runs before a test installs its injector, so creating the table never counts as an attempt.
    db_.query("CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR)");
    sink_->watch(&db_);
  }

  // Fails the first `failures` attempts of `function` with the given codes (the last code repeats).
  void fail_attempts(std::string function, int failures, std::vector<int> codes) {
    // The strings and codes are captured by value because the injector is called long after this
    // method has returned.
    db_.set_fault_injector([this, function, failures, codes](std::string_view called) {
      // Other steps pass through uncounted, so a test can fail "commit" while its inserts succeed.
      if (called != function) return SQLITE_OK;
      const int attempt = attempts_++;
      if (attempt >= failures) return SQLITE_OK;
      // With codes {SQLITE_BUSY, SQLITE_LOCKED}, attempt 0 gives BUSY, attempt 1 gives LOCKED, and
      // attempt 4 gives index min(4, 1) = 1, LOCKED again. The list must hold at least one code,
      // since size() - 1 would wrap on an empty one.
      return codes[std::min<std::size_t>(static_cast<std::size_t>(attempt), codes.size() - 1)];
    });
  }

  DB db_{path("retry.db"), std::nullopt, sink_};
  // Counts attempts of the named function across injectors. fail_attempts() does not reset it, so
  // a test that calls it twice sets it to 0 in between.
  int attempts_ = 0;
};

// The messages of the captured records at `level` that begin with `prefix`.
std::vector<std::string> messages_at(const test_support::LogCapture& capture, log::Level level,
                                     std::string_view prefix) {
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.level == level && record.message.starts_with(prefix)) messages.push_back(record.message);
  }
  return messages;
}

TEST_F(DBRetryTest, BusyTwiceThenSuccessReturnsTheResultAndRecordsOneMetric) {
  fail_attempts("execute", 2, {SQLITE_BUSY});
  test_support::LogCapture capture;

  const std::int64_t row_id = db_.insert("INSERT INTO t(name) VALUES (?)", {"a"});
  db_.commit();

  // Each failed attempt leaves its own warning, while the final success is reported once at DEBUG
  // level.
  EXPECT_THAT(messages_at(capture, log::Level::WARNING, "failed: "),
              ElementsAre("failed: execute on db retry.db. ex: database is locked",
                          "failed: execute on db retry.db. ex: database is locked"));
  EXPECT_THAT(messages_at(capture, log::Level::DEBUG, "succeeded after"), ElementsAre("succeeded after 2 failed attempts"));

  EXPECT_EQ(row_id, 1);
  EXPECT_EQ(attempts_, 3);
  ASSERT_EQ(sink_->metrics().size(), 1u);
  const DBRetryMetric metric = sink_->metrics().front();
  EXPECT_TRUE(metric.db_retry_succeeded);
  // The attempt number includes the one that succeeded: two failures plus one success.
  EXPECT_EQ(metric.attempt, 3);
  EXPECT_EQ(metric.db_name, "retry.db");
  EXPECT_EQ(metric.function, "execute");
  EXPECT_THAT(metric.initial_exception, HasSubstr("database is locked"));
  EXPECT_FALSE(metric.final_exception.has_value());
  EXPECT_FALSE(sink_->recorded_under_lock());
}

TEST_F(DBRetryTest, WhenEveryAttemptFailsTheFirstErrorIsRaisedAfterExactlyTheConfiguredAttempts) {
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 5);
  // A thousand failures is far above the limit of 5, so no attempt gets through. The code changes
  // after the first attempt to tell the first error from the last.
  fail_attempts("execute", 1000, {SQLITE_BUSY, SQLITE_LOCKED});

  try {
    db_.insert("INSERT INTO t(name) VALUES (?)", {"a"});
    FAIL() << "no error raised";
  } catch (const SQLiteOperationalError& error) {
    // The caller sees the first error, BUSY. The LOCKED error of the last attempt survives only in
    // the metric's final_exception.
    EXPECT_EQ(error.primary_code(), SQLITE_BUSY);
  }
  EXPECT_EQ(attempts_, 5);
  ASSERT_EQ(sink_->metrics().size(), 1u);
  const DBRetryMetric metric = sink_->metrics().front();
  EXPECT_FALSE(metric.db_retry_succeeded);
  EXPECT_EQ(metric.attempt, 5);
  EXPECT_THAT(metric.initial_exception, HasSubstr("database is locked"));
  ASSERT_TRUE(metric.final_exception.has_value());
  EXPECT_THAT(*metric.final_exception, HasSubstr("database table is locked"));
}

TEST_F(DBRetryTest, WhenEveryAttemptFailsTheProcessesHoldingTheFileAreLogged) {
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 3);
  const std::string holders_line = "Sync is experiencing difficult accessing file at " + db_.sys_path();

  // Retries that end in success name no holders.
  fail_attempts("execute", 2, {SQLITE_BUSY});
  {
    test_support::LogCapture capture;
    db_.insert("INSERT INTO t(name) VALUES ('a')");
    EXPECT_TRUE(messages_at(capture, log::Level::WARNING, holders_line).empty());
  }

  // The insert above left the count at 3, and the next injector uses the same counter.
  attempts_ = 0;
  fail_attempts("execute", 1000, {SQLITE_BUSY});
  test_support::LogCapture capture;
  EXPECT_THROW(db_.insert("INSERT INTO t(name) VALUES ('b')"), SQLiteOperationalError);
  const std::vector<std::string> lines = messages_at(capture, log::Level::WARNING, holders_line);
  // One line for the whole failed call, not one for each of its three attempts.
  ASSERT_EQ(lines.size(), 1u);
  // This process holds the file open: it is among the holders listed.
  EXPECT_THAT(lines.front(), HasSubstr(fmt::format("\n{}\t", ::getpid())));
}

TEST_F(DBRetryTest, ConstraintViolationIsRaisedOnTheFirstAttemptWithoutMetric) {
  db_.insert("INSERT INTO t(id, name) VALUES (1, 'a')");
  int executions = 0;
  // Returning SQLITE_OK lets the real statement run, so the injector only counts and the error
  // comes from SQLite itself. It is installed after the first insert to keep that one out of the
  // count.
  db_.set_fault_injector([&](std::string_view) {
    ++executions;
    return SQLITE_OK;
  });

  EXPECT_THROW(db_.insert("INSERT INTO t(id, name) VALUES (1, 'b')"), SQLiteIntegrityError);
  EXPECT_EQ(executions, 1);
  EXPECT_TRUE(sink_->metrics().empty());
}

TEST_F(DBRetryTest, MalformedStatementsAndMissingTablesAreNotRetried) {
  int executions = 0;
  db_.set_fault_injector([&](std::string_view) {
    ++executions;
    return SQLITE_OK;
  });

  EXPECT_THROW(db_.query("SELEC nothing"), SQLiteProgrammingError);
  EXPECT_THROW(db_.fetch_all("SELECT * FROM missing"), SQLiteProgrammingError);
  // One attempt for each of the two statements; retrying either would push the count above 2.
  EXPECT_EQ(executions, 2);
}

TEST_F(DBRetryTest, CommitAndRollbackAreRetriedToo) {
  fail_attempts("commit", 1, {SQLITE_BUSY});
  db_.insert("INSERT INTO t(name) VALUES ('a')");
  db_.commit();

  ASSERT_EQ(sink_->metrics().size(), 1u);
  EXPECT_EQ(sink_->metrics().front().function, "commit");
  // The first commit attempt fails and the second succeeds. The insert also passes the injector,
  // but under another name, so it does not use up the failure.
  EXPECT_EQ(sink_->metrics().front().attempt, 2);
}

TEST_F(DBRetryTest, MetricOfARetryInsideATransactionIsRecordedOnlyAfterTheLockIsReleased) {
  fail_attempts("execute", 1, {SQLITE_BUSY});

  // The transaction holds the lock until its outermost scope ends. The insert has already been
  // retried when the body looks at the sink, yet its metric must still be pending.
  db_.transaction([&] {
    db_.insert("INSERT INTO t(name) VALUES ('a')");
    EXPECT_TRUE(sink_->metrics().empty());
  });

  EXPECT_EQ(sink_->metrics().size(), 1u);
  EXPECT_FALSE(sink_->recorded_under_lock());
}

TEST_F(DBRetryTest, MetricWaitsWhileTheCallerHoldsTheLockAcrossStatements) {
  fail_attempts("execute", 1, {SQLITE_BUSY});
  {
    // Stands for a caller that groups statements under the lock without a transaction scope. The
    // insert returning is not enough to deliver the metric; the end of this guard is.
    std::lock_guard guard(db_.lock());
    db_.insert("INSERT INTO t(name) VALUES ('a')");
    EXPECT_TRUE(sink_->metrics().empty());
  }
  EXPECT_EQ(sink_->metrics().size(), 1u);
}

TEST_F(DBTest, RetriesOnTheMetricsDatabaseRecordNoMetric) {
  const std::string sys_path = path("metrics.db");
  // Declared before the database is opened, so that the path is already known as the metrics file
  // when DB looks up how to treat it.
  ScopedDBFileLocation location(DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, sys_path);
  DB db(sys_path, std::nullopt, sink_);
  db.query("CREATE TABLE t(x INTEGER)");
  int calls = 0;
  // The old value is compared, so call 0 fails and call 1 succeeds, which makes two calls in
  // total.
  db.set_fault_injector([&](std::string_view) { return calls++ == 0 ? SQLITE_BUSY : SQLITE_OK; });

  test_support::LogCapture capture;

  db.insert("INSERT INTO t VALUES (1)");

  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sink_->metrics().empty());
  // For this file the failure is logged at INFO and says that no metric is sent, which keeps a
  // retry on the metrics store from producing a metric of its own.
  EXPECT_THAT(messages_at(capture, log::Level::INFO, "failed: "),
              ElementsAre("failed: execute on db metrics.db without sending to metric collector. ex: database is locked"));
  EXPECT_TRUE(messages_at(capture, log::Level::WARNING, "failed: ").empty());

  // Nor are the holders of the telemetry file looked for when every attempt fails.
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 2);
  // Replaces the injector above and fails every attempt, so both permitted tries are used up.
  db.set_fault_injector([&](std::string_view) { return SQLITE_BUSY; });
  EXPECT_THROW(db.insert("INSERT INTO t VALUES (2)"), SQLiteOperationalError);
  EXPECT_TRUE(messages_at(capture, log::Level::WARNING, "Sync is experiencing difficult").empty());
}

using test_support::RecordingAppMetricSink;

TEST_F(DBTest, EachDatabaseHandsItsRetriesToItsOwnSink) {
  auto other_sink = std::make_shared<test_support::RecordingDBRetrySink>();
  DB first(path("first.db"), std::nullopt, sink_);
  DB second(path("second.db"), std::nullopt, other_sink);
  for (DB* db : {&first, &second}) {
    db->query("CREATE TABLE t(x INTEGER)");
    int calls = 0;
    // Each injector owns its copy of the count, hence the capture by value and mutable. A
    // reference would dangle once this loop iteration ends, and both databases have to fail their
    // own first call.
    db->set_fault_injector([calls](std::string_view) mutable { return calls++ < 1 ? SQLITE_BUSY : SQLITE_OK; });
  }

  // A retry on the second database while the first one's lock is held waits for both to be free.
  {
    std::lock_guard guard(first.lock());
    // Only the first database is locked by the guard, and the retry happens on the second. Its
    // metric still has to wait, because delivering it now would run the sink under a lock this
    // thread holds.
    second.insert("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(other_sink->metrics().empty());
  }
  first.insert("INSERT INTO t VALUES (1)");

  ASSERT_EQ(sink_->metrics().size(), 1u);
  EXPECT_EQ(sink_->metrics().front().db_name, "first.db");
  ASSERT_EQ(other_sink->metrics().size(), 1u);
  EXPECT_EQ(other_sink->metrics().front().db_name, "second.db");
}

TEST_F(DBTest, WithoutASinkOfItsOwnARetryBecomesTheApplicationMetricDBRetry) {
  auto app_sink = std::make_shared<RecordingAppMetricSink>();
  // This sink is global to the process, so it is taken out again further down, before later tests
  // can report into it.
  set_app_metric_sink(app_sink);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 2);
  DB db(path("app_metric.db"));
  db.query("CREATE TABLE t(x INTEGER)");
  int calls = 0;
  db.set_fault_injector([&](std::string_view) { return calls++ < 1 ? SQLITE_BUSY : SQLITE_OK; });
  db.insert("INSERT INTO t VALUES (1)");
  calls = 0;
  // The incremented count is always above 0, so every attempt fails with an I/O error. Such an
  // error is retried too, which is why this call also ends in a metric with attempt 2.
  db.set_fault_injector([&](std::string_view) { return ++calls > 0 ? SQLITE_IOERR : SQLITE_OK; });
  EXPECT_THROW(db.insert("INSERT INTO t VALUES (2)"), SQLiteOperationalError);
  set_app_metric_sink(nullptr);

  const auto metrics = app_sink->metrics();
  ASSERT_EQ(metrics.size(), 2u);
  for (const AppMetric& metric : metrics) {
    EXPECT_EQ(metric.metric_type, "DB_RETRY");
    EXPECT_EQ(metric.module, "db");
    EXPECT_EQ(metric.key_values["db_name"], "app_metric.db");
    EXPECT_EQ(metric.key_values["function"], "execute");
    EXPECT_EQ(metric.key_values["attempt"], 2);
  }
  EXPECT_EQ(metrics[0].key_values["db_retry_succeeded"], true);
  EXPECT_THAT(metrics[0].key_values["initial_exception"].get<std::string>(), HasSubstr("database is locked"));
  // The key is left out on success rather than stored as null; the failed call below must have it.
  EXPECT_FALSE(metrics[0].key_values.contains("final_exception"));
  EXPECT_EQ(metrics[1].key_values["db_retry_succeeded"], false);
  EXPECT_THAT(metrics[1].key_values["final_exception"].get<std::string>(), HasSubstr("disk I/O error"));
}

// ---------------------------------------------------------------------------------------------------

class DBTransactionTest : public DBTest {
 protected:
  DBTransactionTest() { db_.query("CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR)"); }
  // Counts over the same connection that writes, so uncommitted rows are included. A count of 0
  // after an insert therefore means the row was really rolled back.
  std::int64_t rows() { return db_.select_aggregate("t", "COUNT(*)").as_int64(); }

  DB db_{path("transactions.db")};
};

TEST_F(DBTransactionTest, AnErrorInANestedScopeRollsBackTheWholeOutermostTransaction) {
  EXPECT_THROW(db_.transaction([&] {
    db_.insert("INSERT INTO t(name) VALUES ('outer')");
    db_.transaction([&] {
      db_.insert("INSERT INTO t(name) VALUES ('inner')");
      // Leaves through both scopes. The inner one has no savepoint of its own to return to, so
      // 'outer' has to disappear together with 'inner'.
      throw std::runtime_error("inner failure");
    });
  }),
               std::runtime_error);

  EXPECT_EQ(rows(), 0);
}

TEST_F(DBTransactionTest, InnerScopesCommitOnlyWithTheOutermost) {
  db_.transaction([&] {
    db_.transaction([&] { db_.insert("INSERT INTO t(name) VALUES ('inner')"); });
    // Still one open transaction: a second connection does not see the row yet.
    sqlite3* other = nullptr;
    // A separate raw connection sees only committed data. Read-only access is enough, and a
    // transaction that has not started committing still lets others read.
    sqlite3_open_v2(db_.sys_path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM t", -1, &statement, nullptr);
    // Inside the lambda a failed assertion returns from the body only, not from the test.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 0);
    // The statement is finalized before its connection is closed, so the second connection is
    // really gone before the outer scope commits.
    sqlite3_finalize(statement);
    sqlite3_close_v2(other);
  });
  EXPECT_EQ(rows(), 1);
}

TEST_F(DBTransactionTest, TransactionReturnsTheBodysValue) {
  const std::int64_t id = db_.transaction([&] { return db_.insert("INSERT INTO t(name) VALUES ('a')"); });
  EXPECT_EQ(id, 1);
}

TEST_F(DBTransactionTest, AFailedCommitIsRolledBackAndItsErrorReachesTheCaller) {
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 3);
  int commits = 0;
  // Only commits fail. The insert before them and the rollback after them go through to SQLite.
  db_.set_fault_injector([&](std::string_view function) {
    if (function != "commit") return SQLITE_OK;
    ++commits;
    return SQLITE_IOERR;
  });

  EXPECT_THROW(db_.transaction([&] { db_.insert("INSERT INTO t(name) VALUES ('a')"); }), SQLiteOperationalError);
  db_.set_fault_injector(nullptr);

  // A commit is tried up to the configured limit of 3 before the transaction gives up and rolls
  // back, which leaves the table empty.
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(rows(), 0);
}

TEST_F(DBTransactionTest, CloseAtEndClosesTheDatabaseWhenTheOutermostScopeEnds) {
  db_.transaction(
      [&] {
        // The inner scope asks for closing as well, but only the outermost scope may act on it;
        // otherwise the outer commit would find no connection.
        db_.transaction([&] { db_.insert("INSERT INTO t(name) VALUES ('a')"); }, true);
        EXPECT_TRUE(db_.is_open());
      },
      true);
  EXPECT_FALSE(db_.is_open());
  // Opening the file again proves that the work was committed before the close, not dropped by it.
  DB reopened(db_.sys_path());
  EXPECT_EQ(reopened.select_aggregate("t", "COUNT(*)").as_int64(), 1);
}

TEST_F(DBTransactionTest, DataStatementsOpenATransactionThatRollbackUndoes) {
  // No scope is open here, so the insert itself starts a transaction and leaves it open until
  // commit() or rollback().
  db_.insert("INSERT INTO t(name) VALUES ('a')");
  db_.rollback();
  EXPECT_EQ(rows(), 0);

  db_.insert("INSERT INTO t(name) VALUES ('b')");
  db_.commit();
  // With 'b' committed there is nothing left to undo, and the call must neither raise nor remove
  // the row.
  db_.rollback();
  EXPECT_EQ(rows(), 1);
}

TEST_F(DBTransactionTest, ClosingKeepsDataStatementsRunOutsideATransactionScope) {
  db_.insert("INSERT INTO t(name) VALUES ('a')");
  // Outside a scope, closing commits the pending insert. Inside a scope it does the reverse, as
  // the next test shows.
  db_.close();
  DB reopened(db_.sys_path());
  EXPECT_EQ(reopened.select_aggregate("t", "COUNT(*)").as_int64(), 1);
}

TEST_F(DBTransactionTest, ClosingInsideAScopeDropsTheScopesWork) {
  // The body has closed the connection its own scope depends on, so transaction() raises instead
  // of reporting success for work that was lost.
  EXPECT_THROW(db_.transaction([&] {
    db_.insert("INSERT INTO t(name) VALUES ('a')");
    db_.close();
  }),
               AssertionError);
  DB reopened(db_.sys_path());
  EXPECT_EQ(reopened.select_aggregate("t", "COUNT(*)").as_int64(), 0);
}

TEST_F(DBTransactionTest, SchemaStatementsAndPragmasCommitFirst) {
  db_.insert("INSERT INTO t(name) VALUES ('a')");
  // Commits the pending insert before creating the table, so the rollback that follows no longer
  // reaches 'a'.
  db_.query("CREATE TABLE other(x INTEGER)");
  db_.rollback();
  EXPECT_EQ(rows(), 1);

  db_.insert("INSERT INTO t(name) VALUES ('b')");
  db_.version();
  db_.rollback();
  EXPECT_EQ(rows(), 2);
}

TEST_F(DBTest, WithJournalOffAFailingTransactionKeepsWhatItWrote) {
  const std::string sys_path = path("metrics.db");
  ScopedDBFileLocation location(DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, sys_path);
  {
    DB db(sys_path);
    EXPECT_EQ(db.journal_mode(), JournalMode::OFF);
    db.query("CREATE TABLE t(x INTEGER)");
    EXPECT_THROW(db.transaction([&] {
      db.insert("INSERT INTO t VALUES (1)");
      throw std::runtime_error("failure after the insert");
    }),
                 std::runtime_error);
    // With journaling off SQLite keeps no old pages to restore, so the row stays even though the
    // transaction failed. The checks after reopening make sure the file itself is still sound.
    EXPECT_EQ(db.select_aggregate("t", "COUNT(*)").as_int64(), 1);
  }
  DB reopened(sys_path);
  EXPECT_EQ(reopened.select_aggregate("t", "COUNT(*)").as_int64(), 1);
  EXPECT_EQ(reopened.integrity_check().front()[0], DBValue("ok"));
}

TEST_F(DBTest, ConcurrentTransactionsFromManyThreadsAreSerialized) {
  DB db(path("threads.db"));
  db.query("CREATE TABLE counter(n INTEGER)");
  db.insert("INSERT INTO counter VALUES (0)");
  // Ends the transaction opened by the insert, so the threads start with none pending.
  db.commit();

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db] {
      for (int i = 0; i < 50; ++i) {
        // Reading and writing have to share one transaction. Otherwise two threads could both read
        // 7 and both write 8, losing a step; serialized, 4 threads of 50 rounds reach exactly 200.
        db.transaction([&] {
          const std::int64_t n = db.select_aggregate("counter", "n").as_int64();
          db.update("UPDATE counter SET n = ?", {n + 1});
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(db.select_aggregate("counter", "n").as_int64(), 200);
}

// ---------------------------------------------------------------------------------------------------

class DBStatementTest : public DBTest {
 protected:
  // Fills t with six rows, the pairs (1,3), (1,4), (2,3), (2,4), (3,3) and (3,4), on which the
  // counts in the tests below rely.
  DBStatementTest() {
    db_.query("CREATE TABLE t(a INTEGER, b INTEGER, name VARCHAR)");
    for (int a = 1; a <= 3; ++a) {
      for (int b = 3; b <= 4; ++b) db_.insert("INSERT INTO t VALUES (?, ?, ?)", {a, b, "row"});
    }
  }

  DB db_{path("statements.db")};
};

TEST_F(DBStatementTest, SelectRowsByKeysMatchesListsWithInAndValuesWithEquality) {
  // Amounts to a IN (1, 2) AND b = 3. The pairs (1,3) and (2,3) match, and descending order puts a
  // = 2 first.
  const auto rows =
      db_.select_rows_by_keys("t", {"a", "b"}, {std::vector<DBValue>{1, 2}, DBValue(3)}, {"a", "b"},
                              {{"a", OrderBy::DESCENDING}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["a"], DBValue(2));
  EXPECT_EQ(rows[1]["a"], DBValue(1));
  EXPECT_EQ(rows[1][1], DBValue(3));
}

TEST_F(DBStatementTest, SelectRowsByKeysRequiresAsManyValuesAsNames) {
  try {
    db_.select_rows_by_keys("t", {"a", "b"}, {DBValue(1)});
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("field names and values should have the same length"));
  }
}

TEST_F(DBStatementTest, SelectRowByUniqueKeysFindsOneRowNoneOrFailsOnTwo) {
  auto row = db_.select_row_by_unique_keys("t", {"a", "b"}, {2, 4});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["name"], DBValue("row"));
  EXPECT_FALSE(db_.select_row_by_unique_keys("t", {"a", "b"}, {9, 4}).has_value());
  try {
    // Naming only a does not identify a row: (2,3) and (2,4) both match, which must raise rather
    // than return either one.
    db_.select_row_by_unique_keys("t", {"a"}, {2});
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Should never find more than one row for a unique key."));
  }
}

TEST_F(DBStatementTest, SelectWithConditionAndOrder) {
  const auto rows = db_.select("t", {"b"}, "a = ?", {3}, {{"b", OrderBy::ASCENDING}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], DBValue(3));
  EXPECT_EQ(rows[1][0], DBValue(4));
  EXPECT_EQ(db_.select("t").size(), 6u);
  // The rows with b = 4 have a = 1, 2 and 3, so the largest is 3.
  EXPECT_EQ(db_.select_aggregate("t", "MAX(a)", "b = ?", {4}), DBValue(3));
}

TEST_F(DBStatementTest, UpdateReturnsTheRowsChangedAndInsertTheRowId) {
  EXPECT_EQ(db_.update("UPDATE t SET name = 'x' WHERE a = ?", {1}), 2);
  // The 7 returned is the rowid, one above the six rows of the fixture. Column a merely holds the
  // same number and is no key of this table.
  EXPECT_EQ(db_.insert("INSERT INTO t VALUES (7, 7, 'z')"), 7);
  EXPECT_TRUE(db_.delete_rows("DELETE FROM t WHERE a = 7"));
}

TEST_F(DBStatementTest, RowsAreReadableByPositionAndByNameWithoutRegardToCase) {
  const auto rows = db_.select("t", {}, "a = 1 AND b = 3");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], DBValue("row"));
  EXPECT_EQ(rows[0]["NAME"], DBValue("row"));
  EXPECT_THROW(rows[0]["missing"], std::out_of_range);
}

TEST_F(DBStatementTest, AKeptReadSeesTheColumnsOfTheLayoutItRunsOn) {
  // The same text runs as one kept statement before and after each change of layout; each run gives
  // the columns the table has then, by position and by name, for whole rows and row by row.
  const std::string select = "SELECT * FROM t WHERE a = 1 AND b = 3";
  // Copies the names inside the callback, while the row reader is valid. The condition matches a
  // single row, so they are set once per run.
  auto names_read_row_by_row = [&] {
    std::vector<std::string> names;
    db_.read_rows(select, {}, {}, [&](const DB::RowReader& row) { names = *row.names(); });
    return names;
  };
  ASSERT_EQ(db_.fetch_all(select).at(0).size(), 3u);
  EXPECT_THAT(names_read_row_by_row(), ElementsAre("a", "b", "name"));

  // Existing rows take the default 'c'. A column list remembered from the first run would be one
  // name short for the row now returned.
  db_.query("ALTER TABLE t ADD COLUMN checksum VARCHAR DEFAULT 'c'");
  auto rows = db_.fetch_all(select);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].keys(), ElementsAre("a", "b", "name", "checksum"));
  EXPECT_EQ(rows[0]["checksum"], DBValue("c"));
  EXPECT_THAT(names_read_row_by_row(), ElementsAre("a", "b", "name", "checksum"));

  // The number of columns stays at four here, so noticing a change by count alone would keep the
  // old name.
  db_.query("ALTER TABLE t RENAME COLUMN name TO title");
  rows = db_.fetch_all(select);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].keys(), ElementsAre("a", "b", "title", "checksum"));
  EXPECT_EQ(rows[0]["title"], DBValue("row"));
  EXPECT_THAT(names_read_row_by_row(), ElementsAre("a", "b", "title", "checksum"));
}

TEST_F(DBStatementTest, TableAndColumnQueriesAndTheUserVersion) {
  EXPECT_TRUE(db_.does_table_exist("t"));
  EXPECT_FALSE(db_.does_table_exist("missing"));
  EXPECT_TRUE(db_.has_column("t", "name"));
  EXPECT_FALSE(db_.has_column("t", "checksum"));
  EXPECT_EQ(db_.version(), 0);
  db_.set_version(7);
  EXPECT_EQ(db_.version(), 7);
}

TEST_F(DBStatementTest, QuotedIdentifiersThatNameNoColumnAreErrorsNotTexts) {
  // SQLite can read a double-quoted name that matches no column as a text literal. The query would
  // then return the text no_such_column for each row instead of failing.
  EXPECT_THROW(db_.select("t", {"no_such_column"}), SQLiteProgrammingError);
}

TEST_F(DBStatementTest, ValuesOfEveryKindRoundTrip) {
  // The column has no declared type, so SQLite applies no conversion and each value keeps the kind
  // it was bound with.
  db_.query("CREATE TABLE v(x)");
  const std::vector<DBValue> values = {DBValue(), DBValue(-5), DBValue(INT64_MIN), DBValue(2.5), DBValue("text"),
                                       DBValue(DBBlob{0, 1, 255})};
  for (const DBValue& value : values) db_.insert("INSERT INTO v VALUES (?)", {value});
  // Rowids rise with each insert, so this order lines the rows up with the list of values.
  const auto rows = db_.select("v", {}, {}, {}, {{"rowid", OrderBy::ASCENDING}});
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows[i][0], values[i]) << i;
}

TEST_F(DBStatementTest, UnsignedNumbersAboveTheSignedRangeCannotBeBound) {
  // SQLite integers are signed 64-bit, with a maximum of 9223372036854775807. UINT64_MAX lies
  // above that and must be refused, not stored as -1.
  EXPECT_THROW(db_.insert("INSERT INTO t VALUES (?, 0, 'x')", {DBValue(UINT64_MAX)}), SQLiteDataError);
}

TEST_F(DBStatementTest, AStatementRunAgainAfterAFailedBindingBindsOnlyItsNewValues) {
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?, ?, ?)";
  // The second value fails after the first may already be bound. Using the same text again picks
  // up the same kept statement, so leftovers from this call could reach the next one.
  EXPECT_THROW(db_.insert(kInsert, {DBValue(7), DBValue(UINT64_MAX), DBValue(std::string(64, 'f'))}), SQLiteDataError);
  db_.insert(kInsert, {DBValue(8), DBValue(), DBValue("second")});
  // Skips the fixture's rows, whose a is at most 3, but would also catch a row written by the
  // failed insert.
  const auto rows = db_.select("t", {}, "a >= 7");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values(), (std::vector<DBValue>{DBValue(8), DBValue(), DBValue("second")}));
}

TEST_F(DBStatementTest, WrongNumberOfParametersIsAProgrammingError) {
  // SQLite treats an unbound parameter as NULL, so without a check of the count this would clear
  // column a in every row.
  EXPECT_THROW(db_.query("UPDATE t SET a = ?"), SQLiteProgrammingError);
}

TEST_F(DBStatementTest, AClosedDatabaseFailsEveryStatement) {
  db_.close();
  EXPECT_FALSE(db_.is_open());
  try {
    db_.select("t");
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("SQL connection not ready"));
  }
}

// ---------------------------------------------------------------------------------------------------

std::string journal_mode_of(DB& db) { return db.fetch_all("PRAGMA journal_mode").front()[0].as_text(); }

// Whether a second connection can read the file now.
bool readable_by_another_connection(const std::string& sys_path) {
  sqlite3* other = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
  // Without waiting, a lock held by the other connection is reported at once as SQLITE_BUSY.
  sqlite3_busy_timeout(other, 0);
  // Reading the schema table needs a shared lock on the file, which is refused while another
  // connection holds it exclusively.
  const int code = sqlite3_exec(other, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  return code == SQLITE_OK;
}

TEST_F(DBTest, EachFileGetsItsJournalModeAndLockingMode) {
  struct Case {
    DBFileKind kind;
    const char* name;
    const char* journal;
    bool shared;
  };
  const Case cases[] = {
      {DBFileKind::DATABASE_FILE, "sync.db", "wal", false},
      {DBFileKind::MONITOR_STATE_DATABASE_FILE, "monitor_state.db", "wal", false},
      {DBFileKind::ITEM_STATUS_DATABASE_FILE, "item_status.db", "memory", true},
      {DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, "local_state_store.db", "wal", false},
      {DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, "metrics.db", "off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sys_path = path(c.name);
    ScopedDBFileLocation location(c.kind, sys_path);
    DB db(sys_path);
    // The write comes before the lock check because in exclusive locking mode SQLite takes its
    // lock on first use of the file and then keeps it. Only the entry marked shared lets the
    // second connection in.
    db.query("CREATE TABLE t(x INTEGER)");
    EXPECT_EQ(journal_mode_of(db), c.journal);
    EXPECT_EQ(readable_by_another_connection(sys_path), c.shared);
    db.close();
    EXPECT_TRUE(readable_by_another_connection(sys_path));
  }

  // This path belongs to no registered kind, so the file keeps SQLite's default "delete" journal
  // and the default policy.
  DB other(path("outgoing_metrics.db"));
  EXPECT_EQ(journal_mode_of(other), "delete");
  EXPECT_EQ(other.policy(), DBFilePolicy{});
  DB memory(":memory:");
  EXPECT_EQ(memory.select_aggregate("sqlite_master", "COUNT(*)"), DBValue(0));
}

TEST_F(DBTest, ABusyTimeoutRidesOutAShortLockOfAnotherConnection) {
  const std::string sys_path = path("busy.db");
  // The timeout has to outlast the 100 ms for which the other connection keeps its lock.
  DB db(sys_path, 5.0);
  db.query("CREATE TABLE t(x INTEGER)");

  sqlite3* other = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
  // Succeeds only because db holds no lock now: the CREATE TABLE was not left in an open
  // transaction.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Waits inside SQLite's busy handling until the other thread commits. No injector is involved,
  // since the lock is real.
  db.insert("INSERT INTO t VALUES (1)");
  db.commit();
  // The thread still uses the other connection, so it must finish before that connection is
  // closed.
  release.join();
  sqlite3_close_v2(other);

  EXPECT_EQ(db.select_aggregate("t", "COUNT(*)").as_int64(), 1);
}

}  // namespace
}  // namespace quarn
