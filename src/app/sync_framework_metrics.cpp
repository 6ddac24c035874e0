#include "app/sync_framework_metrics.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "conf/configuration.h"
#include "remote_logging/metrics_models.h"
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
  for (const auto& [path, reason] : problem_files_callback_()) ++counts[reason];
  const double now = utc_now_();
  const double max_interval = Configuration::get_shared_instance().get_double(
      "metrics_recorder.problem_files_metrics_max_interval_seconds");
  {
    std::lock_guard lock(mutex_);
    if (counts == last_recorded_problem_files_ && now <= last_recorded_timestamp_ + max_interval) return;
    last_recorded_problem_files_ = counts;
    last_recorded_timestamp_ = now;
  }
  AppMetric metric{.metric_type = std::string(DashboardMetrics::PROBLEM_FILES_COUNT_BY_TYPE),
                   .module = "sync_framework_metrics_recorder"};
  metric.key_values = {{"problem_files_json", nlohmann::json(counts).dump()}};
  record_app_metric(metric);
}

SyncFrameworkMetrics::SyncFrameworkMetrics(RecordersByStatus recorders_by_status)
    : recorders_by_status_(std::make_shared<const RecordersByStatus>(std::move(recorders_by_status))) {
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [recorders = recorders_by_status_](const SyncAppStatusNotification& n) {
        const auto found = recorders->find(n.current_status());
        if (found == recorders->end()) return;
        for (const auto& recorder : found->second) recorder->record();
      });
}

SyncFrameworkMetrics::~SyncFrameworkMetrics() {
  try {
    NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  } catch (...) {
    // The center was reset under us (tests); nothing is subscribed any more.
  }
}

}  // namespace quarn
