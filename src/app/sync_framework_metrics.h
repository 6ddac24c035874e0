// The telemetry recorders driven by the application status.
//
// `SyncFrameworkMetrics` subscribes, under the label "SyncFrameworkMetrics", to
// SyncAppStatusNotification and runs, at each one, the recorders registered for its current status
// (none for a status without recorders), in list order, on a thread of its own. The application
// registers two for COMPLETE:
//   `ProblemFilesRecorder`     PROBLEM_FILES_COUNT_BY_TYPE (module "sync_framework_metrics_recorder")
//                              with the problem items counted by reason, when the counts changed
//                              since the last record or when the last record is older than
//                              `metrics_recorder.problem_files_metrics_max_interval_seconds` (6 h);
//   `LastSyncedItemsRecorder`  TREE_SIZE (module "last_synced_items_recorder") with the number of
//                              synced items.
// Metrics go to the application's metric sink (util/app_metric_sink.h).
//
// Threads: the recorders read the engine (the problem list takes the item status tracker's lock,
// which ranks above the notification center's), so they never run inside the delivery: the
// subscription only queues the status (a status already waiting is not queued twice) and the
// daemon `SyncThread` "SyncFrameworkMetrics" runs the recorders, one status at a time.
// `ProblemFilesRecorder` keeps its last record under `mutex_` (a leaf, held only to compare and
// keep, never while the callback or the sink runs), so a direct `record()` from another thread is
// safe too. The state's mutex guards the queue and is never held while a recorder runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_logging/metrics_collector.h"
#include "util/notification_center.h"

namespace quarn {

class SyncThread;

class LastSyncedItemsRecorder final : public MetricsRecorder {
 public:
  explicit LastSyncedItemsRecorder(std::function<std::int64_t()> last_sync_item_count_callback)
      : last_sync_item_count_callback_(std::move(last_sync_item_count_callback)) {}

  void record() override;

 private:
  std::function<std::int64_t()> last_sync_item_count_callback_;
};

class ProblemFilesRecorder final : public MetricsRecorder {
 public:
  // (path, ItemStatusReason) of every current problem item.
  using ProblemFilesCallback = std::function<std::vector<std::pair<std::string, std::string>>()>;
  // The current UTC time in seconds.
  using Clock = std::function<double()>;

  explicit ProblemFilesRecorder(ProblemFilesCallback problem_files_callback, Clock utc_now = {});

  void record() override;

 private:
  ProblemFilesCallback problem_files_callback_;
  Clock utc_now_;
  std::mutex mutex_;  // guards the two below
  std::map<std::string, std::int64_t> last_recorded_problem_files_;
  double last_recorded_timestamp_ = 0;
};

class SyncFrameworkMetrics {
 public:
  // SyncAppStatusValue member -> its recorders, in the order they run.
  using RecordersByStatus = std::map<std::string, std::vector<std::shared_ptr<MetricsRecorder>>, std::less<>>;

  explicit SyncFrameworkMetrics(RecordersByStatus recorders_by_status);
  // Unsubscribes, then ends the thread (bounded).
  ~SyncFrameworkMetrics();
  SyncFrameworkMetrics(const SyncFrameworkMetrics&) = delete;
  SyncFrameworkMetrics& operator=(const SyncFrameworkMetrics&) = delete;

  // Waits until every status queued so far has been recorded (tests).
  void wait_until_recorded() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
  Subscription subscription_;
};

}  // namespace quarn
