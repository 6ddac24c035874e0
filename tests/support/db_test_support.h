// For tests of the database layer: a fixture with a private folder and a clean configuration (retry
// spacing of 1 ms), a DB_RETRY sink that records what it receives, scoped file-policy locations, and
// helpers that damage SQLite files in known ways.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "db_model/db.h"
#include "support/db_families.h"
#include "support/configuration_fixture.h"
#include "support/temp_dir.h"

namespace quarn::test_support {

// Records every DB_RETRY metric, and whether the database it names was locked by the recording thread.
class RecordingDBRetrySink : public DBRetryMetricSink {
 public:
  void record_db_retry(const DBRetryMetric& metric) override {
    std::lock_guard guard(mutex_);
    metrics_.push_back(metric);
    if (watched_ != nullptr && watched_->lock().is_held_by_current_thread()) recorded_under_lock_ = true;
  }
  std::vector<DBRetryMetric> metrics() const {
    std::lock_guard guard(mutex_);
    return metrics_;
  }
  // Notes a recording made while the thread holds `db`'s lock.
  void watch(DB* db) {
    std::lock_guard guard(mutex_);
    watched_ = db;
  }
  bool recorded_under_lock() const {
    std::lock_guard guard(mutex_);
    return recorded_under_lock_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DBRetryMetric> metrics_;
  DB* watched_ = nullptr;
  bool recorded_under_lock_ = false;
};

// Registers the location of one database file for the life of the object.
class ScopedDBFileLocation {
 public:
  ScopedDBFileLocation(DBFileKind kind, const std::string& sys_path) : kind_(kind), previous_(DBFilePolicies::location(kind)) {
    DBFilePolicies::set_location(kind, sys_path);
  }
  ~ScopedDBFileLocation() {
    if (previous_) {
      DBFilePolicies::set_location(kind_, *previous_);
    } else {
      DBFilePolicies::clear_location(kind_);
    }
  }
  ScopedDBFileLocation(const ScopedDBFileLocation&) = delete;
  ScopedDBFileLocation& operator=(const ScopedDBFileLocation&) = delete;

 private:
  DBFileKind kind_;
  std::optional<std::string> previous_;
};

// A private folder, a clean configuration with 1 ms between retries, a recording sink (for the
// databases a test opens with it), and every table family closed before and after the test.
class DBTest : public ConfigurationTest {
 protected:
  DBTest();
  ~DBTest() override;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  quarn::testing::TempDir dir_;
  std::shared_ptr<RecordingDBRetrySink> sink_ = std::make_shared<RecordingDBRetrySink>();
  std::optional<ScopedConfigurationOverride> spacing_;
};

// Writes a small database: table t(id INTEGER PRIMARY KEY, name VARCHAR) with 50 rows named
// "name-000000" ... and the index t_name_index on name; rollback journal, no side files.
void write_sample_database(const std::string& sys_path);
// Breaks the ordering of one entry of t_name_index: the check fails, REINDEX heals it.
void damage_sample_index(const std::string& sys_path);
// Breaks the header of the table's page (its fragmentation count): REINDEX does not heal it.
void damage_sample_table(const std::string& sys_path);
// Overwrites the whole of the table's page with garbage: reading the table fails.
void wreck_sample_table(const std::string& sys_path);

bool file_exists(const std::string& sys_path);
// Replaces the file's contents with `bytes`.
void write_bytes(const std::string& sys_path, const std::string& bytes);
// The file's contents.
std::string read_bytes(const std::string& sys_path);

}  // namespace quarn::test_support
