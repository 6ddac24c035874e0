/*
 * Keeps one start entry per sequence number, folds each finished stay into a running maximum, and
 * resets all of it once that maximum is recorded.
 */
#include "sync/core/sync_event_queue_performance_tracker.h"

#include <chrono>

#include "util/app_metric_sink.h"

namespace quarn {

void SyncEventQueuePerformanceTracker::start(std::int64_t seq_no, std::int64_t unprocessed_count, UtcTime now) {
  // Overwrites an entry with the same number, so its stay counts from the later start.
  added_[seq_no] = Added{unprocessed_count, now};
}

void SyncEventQueuePerformanceTracker::end(std::int64_t seq_no, UtcTime now) {
  auto found = added_.find(seq_no);
  if (found == added_.end()) return;
  const double stay = std::chrono::duration<double>(now - found->second.added_at).count();
  // On a tie the earlier event's count stays: stays of 2, 5 and 5 seconds keep the first 5.
  if (stay > longest_stay_seconds_) {
    longest_stay_seconds_ = stay;
    events_ahead_ = found->second.unprocessed_count;
  }
  added_.erase(found);
}

bool SyncEventQueuePerformanceTracker::record_if_due(bool has_unprocessed_or_in_process_events,
                                                     const std::string& adapter_name) {
  if (longest_stay_seconds_ <= 0 || has_unprocessed_or_in_process_events) return false;
  AppMetric metric;
  metric.metric_type = "STAY_IN_SYNC_EVENT_QUEUE";
  metric.module = "sync_event_queue";
  metric.is_timer = true;
  metric.extra_tags = {{"adapter_name", adapter_name}};
  metric.key_values = {{"value", longest_stay_seconds_}, {"events_ahead", events_ahead_}};
  record_app_metric(metric);
  longest_stay_seconds_ = 0;
  events_ahead_ = 0;
  // Drops entries never ended too; a later end() for them finds nothing and returns.
  added_.clear();
  return true;
}

}  // namespace quarn
