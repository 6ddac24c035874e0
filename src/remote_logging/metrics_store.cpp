#include "remote_logging/metrics_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "app/device_id_generator.h"
#include "conf/configuration.h"
#include "db_model/db_error.h"
#include "db_model/db_file_policies.h"
#include "db_model/db_files.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_filter.h"
#include "util/exception_utils.h"

namespace quarn {

namespace {


bool path_exists(const std::string& sys_path) {
  std::error_code error;
  return std::filesystem::exists(sys_path, error);
}

// Whether SQLite can open the database for writing: the file is writable, or it is missing and its
// folder is writable. Asked before opening, since SQLite's refusal would be retried for many
// seconds on the recording thread.
// The effective ids decide, as they do for SQLite's own open.
bool can_write_database(const std::string& sys_path) {
  if (path_exists(sys_path)) return ::faccessat(AT_FDCWD, sys_path.c_str(), W_OK, AT_EACCESS) == 0;
  const std::string folder = std::filesystem::path(sys_path).parent_path().string();
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Opens the family on `sys_path` with its table, closing it first when it is open on another file.
template <typename Row>
void open_family(const std::string& sys_path) {
  if (Row::is_open() && Row::db_name() != sys_path) Row::close();
  Row::init(sys_path, {&Row::model_class()});
}

}  // namespace

MetricsStore::MetricsStore(std::chrono::milliseconds lock_wait) : lock_wait_(lock_wait) {
  // The shared instances a payload reads are made now, before any lock of the store: made later, under
  // the store's locks, their creation lock would be taken after those locks, while the collector's own
  // creation takes them in the other order.
  Configuration::get_shared_instance();
  DeviceIDGenerator::get_shared_instance();
  std::lock_guard lock(lock_);
  init_database();
}

MetricsStore::~MetricsStore() {
  std::lock_guard lock(lock_);
  catch_all({.message = "Failed to close the metrics databases", .remote_log_on_exception = false}, [] {
    AggregatedMetric::close();
    OutgoingAggregatedMetric::close();
  });
}

std::string MetricsStore::live_sys_path() {
  return FileManager::get_file_sys_path(FileType::METRICS_COLLECTOR_DATABASE_FILE);
}

std::string MetricsStore::outgoing_sys_path() {
  const std::filesystem::path live(live_sys_path());
  return (live.parent_path() / (std::string(OUTGOING_PREFIX) + live.filename().string())).string();
}

bool MetricsStore::init_database() {
  QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "_init_database");
  std::string sys_path;
  live_path_.clear();
  try {
    sys_path = live_sys_path();
  } catch (const std::exception& error) {
    QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "The metrics folder is not available: {}", error.what());
    return false;
  }
  if (!can_write_database(sys_path)) {
    QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "The metrics database {} cannot be written", sys_path);
    return false;
  }
  try {
    // Its retries are then never recorded as telemetry, which would come back here.
    DBFilePolicies::set_location(DBFileKind::METRICS_COLLECTOR_DATABASE_FILE, sys_path);
    open_family<AggregatedMetric>(sys_path);
    // Telemetry is not worth a flush to the disk per record: a crash of the machine may lose the
    // last records, and a file it damages is recreated (see recover).
    AggregatedMetric::db()->query("PRAGMA synchronous = OFF");
  } catch (const SQLiteError& error) {
    recover(error, nullptr);
    return AggregatedMetric::is_open();
  }
  live_path_ = sys_path;
  QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "_init_database complete");
  return true;
}

bool MetricsStore::StoreLock::take_locked(std::thread::id me) {
  if (depth_ > 0 && owner_ != me) return false;
  owner_ = me;
  ++depth_;
  return true;
}

void MetricsStore::StoreLock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  released_.wait(guard, [&] { return take_locked(me); });
}

bool MetricsStore::StoreLock::try_lock_for(std::chrono::milliseconds wait) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  return released_.wait_for(guard, wait, [&] { return take_locked(me); });
}

void MetricsStore::StoreLock::unlock() {
  std::lock_guard guard(mutex_);
  if (--depth_ > 0) return;
  owner_ = std::thread::id();
  released_.notify_one();
}

void MetricsStore::record_metric(const MetricsModel& metric) {
  // The recorder sleeps in the lock itself and wakes as soon as the holder lets go.
  std::unique_lock lock(lock_, lock_wait_);
  if (!lock.owns_lock()) {
    QLOG_OPT(log::Level::INFO, {.no_remote_log = true}, "metric dropped because database locked: {}", metric.to_string());
    return;
  }
  record_metric_locked(metric);
}

void MetricsStore::record_metric_locked(const MetricsModel& metric) {
  try {
    // The family is the process's: it may have been closed or opened on another file meanwhile.
    const bool open = AggregatedMetric::is_open() && !live_path_.empty() && AggregatedMetric::db_name() == live_path_;
    if (!open && !init_database()) {
      QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "dropped metric {} because database could not be initialized.",
               metric.to_string());
      return;
    }
    AggregatedMetric::transaction([&] {
      std::optional<AggregatedMetric> row = AggregatedMetric::find(metric.aggregation_hash());
      if (row) {
        update_aggregated_metric(*row, metric);
      } else {
        make_room_for_a_row();
        to_new_aggregated_metric(metric);
      }
    });
  } catch (const SQLiteError& error) {
    recover(error, &metric);
  }
}

void MetricsStore::make_room_for_a_row() {
  const std::int64_t limit =
      std::max<std::int64_t>(1, Configuration::get_shared_instance().get_int("metrics_store.max_row_count"));
  const MetricsAppEventModel dropped_count(std::string(DROPPED_ROWS_METRIC), "metrics_store");
  const std::string dropped_hash = dropped_count.aggregation_hash();
  std::optional<AggregatedMetric> summary = AggregatedMetric::find(dropped_hash);
  const std::int64_t rows = AggregatedMetric::count() - (summary ? 1 : 0);
  if (rows < limit) return;
  const std::int64_t excess = rows - limit + 1;
  // The oldest rows go first; the count of them is the one row that is never dropped.
  AggregatedMetric::delete_where(
      "rowid IN (SELECT rowid FROM aggregated_metrics WHERE aggregation_hash != ? "
      "ORDER BY last_timestamp, rowid LIMIT ?)",
      {DBValue(dropped_hash), DBValue(excess)});
  const MetricsAppEventModel dropped(std::string(DROPPED_ROWS_METRIC), "metrics_store", TSDBType::COUNTER, excess);
  if (summary) {
    update_aggregated_metric(*summary, dropped);
  } else {
    to_new_aggregated_metric(dropped);
  }
}

void MetricsStore::recover(const std::exception& error, const MetricsModel* metric) {
  std::string sys_path;
  catch_all({.message = "There was a problem deleting the metrics database.  It will be reinitialized.",
             .remote_log_on_exception = false},
            [&] {
              AggregatedMetric::close();
              sys_path = live_sys_path();
              try {
                remove_database_files(sys_path);
              } catch (...) {
                QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "could not delete {}", sys_path);
                throw;
              }
            });
  if (!recovering_) {
    recovering_ = true;
    struct Clear {
      bool& flag;
      ~Clear() { flag = false; }
    } clear{recovering_};
    init_database();
    if (metric != nullptr) {
      QLOG_OPT(log::Level::ERROR, {.no_remote_log = true},
               "Exception \"{}\" while recording new metric.  Recovering by deleting the metrics db.  Some metrics "
               "may have been lost",
               error.what());
      record_metric_locked(*metric);
    }
  } else {
    QLOG_OPT(log::Level::ERROR, {.no_remote_log = true},
             "Exception \"{}\" while recording new metric.  Recovering by deleting the metrics db.  Some metrics may "
             "have been lost.  Not remote logging.",
             error.what());
  }
  log_database_status();
}

void MetricsStore::log_database_status() {
  auto log_binding = [](const std::string& name, const DBModelFamily& family, const std::string& expected) {
    const std::optional<std::string> bound = family.db_name();
    QLOG_OPT(log::Level::ERROR, {.no_remote_log = true}, "{} Status db={} db_name={} lock={} expected sys_path {}", name,
             family.is_open() ? "open" : "None", bound.value_or("None"), family.is_open() ? "held by DB" : "None",
             expected);
    QLOG_OPT(log::Level::ERROR, {.no_remote_log = true}, "{} database file exists?  From sys path: {} From db name: {}", name,
             path_exists(expected), bound ? path_exists(*bound) : false);
  };
  catch_all({.message = "Failed to log the metrics databases' status", .remote_log_on_exception = false}, [&] {
    log_binding("AggregatedMetric", AggregatedMetric::family(), live_sys_path());
    log_binding("OutgoingAggregatedMetric", OutgoingAggregatedMetric::family(), outgoing_sys_path());
  });
}

std::vector<MetricRow> MetricsStore::retrieve_metrics_and_filter_db() {
  const std::string outgoing = outgoing_sys_path();
  if (!path_exists(outgoing)) {
    QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "creating outgoing metrics db");
    std::lock_guard lock(lock_);
    catch_all({.message = "Failed to close the live metrics database", .remote_log_on_exception = false},
              [] { AggregatedMetric::close(); });
    const std::string live = live_sys_path();
    QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "renaming {} to {}", live, outgoing);
    catch_all({.message = "Failed to move the live metrics database aside", .remote_log_on_exception = false},
              [&] {
                if (path_exists(live)) move_database_aside(live, outgoing);
              });
    init_database();
  }
  if (!can_write_database(outgoing)) {
    QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "The outgoing metrics database {} cannot be written",
             outgoing);
    // Its rows were never read: the file waits for a later attempt instead of going unsent.
    keep_outgoing_ = path_exists(outgoing);
    return {};
  }
  keep_outgoing_ = false;
  open_family<OutgoingAggregatedMetric>(outgoing);
  std::vector<MetricRow> rows;
  for (const OutgoingAggregatedMetric& row : OutgoingAggregatedMetric::find_all()) rows.push_back(metric_row_of(row));
  return MetricsFilter::filter_events(
      rows, static_cast<std::size_t>(Configuration::get_shared_instance().get_int("metrics_store.max_payload_metric_count")));
}

void MetricsStore::notify_events_sent() {
  OutgoingAggregatedMetric::close();
  const std::string outgoing = outgoing_sys_path();
  if (std::exchange(keep_outgoing_, false)) {
    QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "Keeping the unsent outgoing metrics database {}", outgoing);
    return;
  }
  std::optional<std::string> first_failure;
  for (int attempt = 1; attempt <= DELETE_ATTEMPTS; ++attempt) {
    try {
      remove_database_files(outgoing);
      if (first_failure) {
        QLOG_OPT(log::Level::WARNING, {.no_remote_log = true},
                 "delete of file {} succeeded on retry after initial failure. failure was: {}", outgoing,
                 *first_failure);
      }
      return;
    } catch (const std::exception& error) {
      if (!first_failure) first_failure = error.what();
      if (attempt == DELETE_ATTEMPTS) {
        QLOG_OPT(log::Level::ERROR, {.no_remote_log = true}, "could not delete {}. last error: {}. Metrics may be over-reported.",
                 outgoing, error.what());
        return;
      }
      std::this_thread::sleep_for(DELETE_RETRY_SLEEP);
    }
  }
}

}  // namespace quarn
