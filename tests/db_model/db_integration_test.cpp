// The retry loop against a real second process that holds an exclusive lock on the file for a moment.
//
// The helper process is this test program itself, started again with QUARN_DB_TEST_HOLD_LOCK set: it
// then takes the lock, says so by creating a file, holds the lock for the given time and exits before
// the tests would run.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db_model/db.h"
#include "support/db_test_support.h"

extern char** environ;

namespace quarn {
namespace {

constexpr const char* kHoldLockVariable = "QUARN_DB_TEST_HOLD_LOCK";

// In the helper process: "<database>|<ready file>|<milliseconds>".
[[noreturn]] void hold_lock(const std::string& request) {
  const auto first = request.find('|');
  const auto second = request.find('|', first + 1);
  const std::string database = request.substr(0, first);
  const std::string ready = request.substr(first + 1, second - first - 1);
  const int milliseconds = std::stoi(request.substr(second + 1));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
  std::ofstream(ready) << "locked";
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(4);
  sqlite3_close_v2(db);
  _exit(0);
}

[[maybe_unused]] const bool kIsLockHolder = [] {
  if (const char* request = std::getenv(kHoldLockVariable)) hold_lock(request);
  return false;
}();

pid_t start_lock_holder(const std::string& database, const std::string& ready, int milliseconds) {
  std::vector<std::string> environment_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) environment_texts.emplace_back(*entry);
  environment_texts.push_back(std::string(kHoldLockVariable) + "=" + database + "|" + ready + "|" +
                              std::to_string(milliseconds));
  std::vector<char*> environment;
  for (auto& text : environment_texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* arguments[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) return -1;
  return pid;
}

using DBProcessTest = test_support::DBTest;

TEST_F(DBProcessTest, AStatementSucceedsAfterRetriesWhileAnotherProcessHoldsTheFileLocked) {
  const std::string database = path("locked.db");
  const std::string ready = path("ready");
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 400);
  ScopedConfigurationOverride spacing("db.min_time_between_lock_attempts", 0.01);
  // A short busy timeout, so that the wait is ridden out by the retry loop rather than inside SQLite.
  DB db(database, 0.01, sink_);
  db.query("CREATE TABLE t(x INTEGER)");
  db.commit();

  const pid_t holder = start_lock_holder(database, ready, 500);
  ASSERT_GT(holder, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!test_support::file_exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(test_support::file_exists(ready)) << "the helper process did not take the lock";

  db.insert("INSERT INTO t VALUES (2)");
  db.commit();

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(db.select_aggregate("t", "COUNT(*)").as_int64(), 2);
  ASSERT_FALSE(sink_->metrics().empty());
  const DBRetryMetric metric = sink_->metrics().front();
  EXPECT_TRUE(metric.db_retry_succeeded);
  EXPECT_GT(metric.attempt, 1);
  EXPECT_EQ(metric.db_name, "locked.db");
}

// Waits for the helper to say it holds the lock.
void wait_until_locked(const std::string& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!test_support::file_exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(DBProcessTest, AReplaceableFileLockedByAnotherProcessAtOpenIsCheckedOnceFreeAndKept) {
  const std::string database = path("monitor_state.db");
  const std::string ready = path("ready");
  test_support::ScopedDBFileLocation location(DBFileKind::MONITOR_STATE_DATABASE_FILE, database);
  ScopedConfigurationOverride attempts("db.number_of_lock_attempts", 400);
  ScopedConfigurationOverride spacing("db.min_time_between_lock_attempts", 0.01);
  {
    // Written outside the program's policy: a rollback journal, which the helper then locks whole.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (0);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);
  }

  const pid_t holder = start_lock_holder(database, ready, 500);
  ASSERT_GT(holder, 0);
  wait_until_locked(ready);
  ASSERT_TRUE(test_support::file_exists(ready)) << "the helper process did not take the lock";

  DB db(database, 0.01, sink_);

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(test_support::file_exists(database + ".corrupt"));
  EXPECT_EQ(db.select_aggregate("t", "COUNT(*)").as_int64(), 2);
  ASSERT_FALSE(sink_->metrics().empty());
  EXPECT_TRUE(sink_->metrics().front().db_retry_succeeded);
  EXPECT_EQ(sink_->metrics().front().db_name, "monitor_state.db");
}

}  // namespace
}  // namespace quarn
