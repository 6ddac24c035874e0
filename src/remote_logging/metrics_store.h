// The telemetry records on disk: every record is aggregated into its row of the live database
// "metrics.db"; for an upload the live file is renamed to "outgoing_metrics.db" and a fresh live
// file starts at once, so recording never waits for the network.
//
// Both files live in the file manager's metrics folder (made when missing). The live file's path
// is resolved when the live database is opened, not per record; the outgoing file's at each
// upload. A live file that SQLite reports unusable is deleted and recreated, and the record that
// met the failure is recorded once more. The live database holds at most
// `metrics_store.max_row_count` rows (and the count of those it dropped): a new row past that makes
// the oldest rows go.
//
// Threads: `record_metric` runs on any thread; `lock_` (re-entrant) serialises recording, recovery
// and the rename of the live file, and a recorder waits for it at most 2 s (woken as soon as it is
// released) before it drops its record. The outgoing database is used only by the scheduler's thread. Lock order:
// `lock_`, then the databases' own locks; the shared instances a payload reads are made before
// either (at construction). Everything the store logs carries the no-remote option.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_logging/aggregated_metrics.h"
#include "remote_logging/metrics_models.h"

namespace quarn {

class MetricsStore {
 public:
  static constexpr std::string_view OUTGOING_PREFIX = "outgoing_";
  static constexpr int DELETE_ATTEMPTS = 15;
  static constexpr std::chrono::milliseconds DELETE_RETRY_SLEEP{200};
  static constexpr std::chrono::milliseconds LOCK_WAIT{2000};
  // The counter of rows the live database dropped to stay within `metrics_store.max_row_count`.
  static constexpr std::string_view DROPPED_ROWS_METRIC = "METRICS_STORE_ROWS_DROPPED";

  // Opens (creating when missing) the live database. `lock_wait`: how long a record waits for the
  // store's lock before it is dropped.
  explicit MetricsStore(std::chrono::milliseconds lock_wait = LOCK_WAIT);
  ~MetricsStore();
  MetricsStore(const MetricsStore&) = delete;
  MetricsStore& operator=(const MetricsStore&) = delete;

  // Aggregates one record into the live database. Never throws for a database failure.
  void record_metric(const MetricsModel& metric);

  // Makes sure an outgoing database exists (renaming the live one when there is none), and returns
  // its rows in table order as the filter leaves them, with the limit
  // metrics_store.max_payload_metric_count.
  std::vector<MetricRow> retrieve_metrics_and_filter_db();

  // The upload went through (or there was nothing to send): closes and deletes the outgoing file,
  // unless the last retrieval could not read it (a file that could not be written is kept unsent).
  void notify_events_sent();

  static std::string live_sys_path();
  static std::string outgoing_sys_path();

 private:
  void record_metric_locked(const MetricsModel& metric);
  // Inside the recording transaction, before a new row: drops the oldest rows when the live
  // database holds `metrics_store.max_row_count`, and counts them in a row of their own.
  void make_room_for_a_row();
  bool init_database();
  void recover(const std::exception& error, const MetricsModel* metric);
  void log_database_status();

  // A re-entrant lock whose waiters sleep until it is released or their time is up (a lock for
  // std::lock_guard and std::unique_lock). `mutex_` guards the owner and the depth only.
  class StoreLock {
   public:
    void lock();
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

   private:
    bool take_locked(std::thread::id me);  // with mutex_ held: takes the lock when free or own
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;
  };

  const std::chrono::milliseconds lock_wait_;
  StoreLock lock_;
  bool recovering_ = false;  // guarded by lock_
  // The live database's file while the live family is open on it, else empty (guarded by lock_).
  std::string live_path_;
  // The outgoing file exists but the last retrieval could not open it (the scheduler's thread only).
  bool keep_outgoing_ = false;
};

}  // namespace quarn
