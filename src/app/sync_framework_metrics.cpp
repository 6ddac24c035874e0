/*
 * Sends metrics when the application's status changes to one that has recorders. The notification
 * callback only queues the status; a background thread takes it off the queue and runs its
 * recorders, so slow recording does not hold up the delivery of notifications. The queue and its
 * flags live in a State shared by the callback, the thread and the object. Destruction
 * unsubscribes first, then raises the stop flag and joins the thread.
 */
#include "app/sync_framework_metrics.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "conf/configuration.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/sync_thread.h"
#include "util/app_metric_sink.h"
#include "util/sync_app_status_notification.h"

namespace quarn {

namespace {

constexpr std::string_view kSubscriber = "SyncFrameworkMetrics";

double system_utc_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void LastSyncedItemsRecorder::record() {
  AppMetric metric{.metric_type = std::string(DashboardMetrics::TREE_SIZE), .module = "last_synced_items_recorder"};
  metric.key_values = {{"sync_item_count", last_sync_item_count_callback_()}};
  record_app_metric(metric);
}

ProblemFilesRecorder::ProblemFilesRecorder(ProblemFilesCallback problem_files_callback, Clock utc_now)
    : problem_files_callback_(std::move(problem_files_callback)),
      utc_now_(utc_now ? std::move(utc_now) : Clock(&system_utc_seconds)) {}

void ProblemFilesRecorder::record() {
  std::map<std::string, std::int64_t> counts;
  // Only the reasons are tallied, not the paths: two items with reason X and one with Y give {X:
  // 2, Y: 1}.
  for (const auto& [path, reason] : problem_files_callback_()) ++counts[reason];
  const double now = utc_now_();
  const double max_interval = Configuration::get_shared_instance().get_double(
      "metrics_recorder.problem_files_metrics_max_interval_seconds");
  {
    std::lock_guard lock(mutex_);
    // Unchanged counts are sent again only after the interval has passed: with a last time of 1000
    // and an interval of 600, 1600 is still skipped and 1601 is recorded. Changed counts go out at
    // once.
    if (counts == last_recorded_problem_files_ && now <= last_recorded_timestamp_ + max_interval) return;
    last_recorded_problem_files_ = counts;
    last_recorded_timestamp_ = now;
  }
  AppMetric metric{.metric_type = std::string(DashboardMetrics::PROBLEM_FILES_COUNT_BY_TYPE),
                   .module = "sync_framework_metrics_recorder"};
  metric.key_values = {{"problem_files_json", nlohmann::json(counts).dump()}};
  record_app_metric(metric);
}

struct SyncFrameworkMetrics::State {
  explicit State(RecordersByStatus recorders) : recorders_by_status(std::move(recorders)) {}
  const RecordersByStatus recorders_by_status;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pending;  // statuses whose recorders are to run; guarded by mutex
  bool running = false;             // a status is being recorded; guarded by mutex
  bool stopping = false;            // guarded by mutex
};

SyncFrameworkMetrics::SyncFrameworkMetrics(RecordersByStatus recorders_by_status)
    : state_(std::make_shared<State>(std::move(recorders_by_status))) {
  thread_ = std::make_shared<SyncThread>([state = state_] { run(state); }, std::string(kSubscriber), true);
  thread_->start();
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [state = state_](const SyncAppStatusNotification& n) {
        // The map is const, so it is read without the lock. This filter also guarantees that the
        // worker's later find succeeds.
        if (state->recorders_by_status.find(n.current_status()) == state->recorders_by_status.end()) return;
        std::lock_guard lock(state->mutex);
        // A status already waiting is recorded once.
        if (!state->pending.empty() && state->pending.back() == n.current_status()) return;
        // Only the last entry is compared, so the order of changes survives: with nothing taken
        // off yet, A, B, A queues all three, while A, B, B queues two.
        state->pending.emplace_back(n.current_status());
        state->changed.notify_all();
      });
}

void SyncFrameworkMetrics::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
    // Stopping is tested first, so statuses still queued at shutdown are dropped.
    if (state->stopping) return;
    const std::string status = std::move(state->pending.front());
    state->pending.pop_front();
    // Set under the same lock as the pop; otherwise wait_until_recorded could see an empty queue
    // while the recorders have yet to run.
    state->running = true;
    lock.unlock();
    const auto found = state->recorders_by_status.find(status);
    for (const auto& recorder : found->second) recorder->record();
    lock.lock();
    state->running = false;
    state->changed.notify_all();
  }
}

void SyncFrameworkMetrics::wait_until_recorded() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stopping || (state_->pending.empty() && !state_->running); });
}

SyncFrameworkMetrics::~SyncFrameworkMetrics() {
  try {
    NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  } catch (...) {
    // The center was reset under us (tests); nothing is subscribed any more.
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Waits for a recorder already under way. The mutex must be free by now, because the worker
  // needs it to see the stop.
  thread_->join();
}

}  // namespace quarn
