/*
 * Counts events and times activities under collapsed names, and hands the results to a recorder,
 * by default the telemetry sink. Starting an activity snapshots the counters of its linked events;
 * ending it reports the differences along with the elapsed time. Counter changes pass through one
 * function, which also sends a record when the event is remote. Batching switches that flag off
 * for a while and then reports the accumulated difference. The helpers ending in "_locked" expect
 * the caller to hold the mutex.
 */
#include "log/performance_analytics.h"

#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/string_utils.h"
#include "log/telemetry_sink.h"

namespace quarn {

std::string collapse_performance_identifier(std::string_view identifier, std::string_view group,
                                            std::string_view subgroup) {
  // The subgroup goes in front first and the group after it, so the group ends up outermost:
  // "Scan" with group "Engine" and subgroup "Full" becomes "Full_Scan", then "Engine_Full_Scan",
  // then "engine_full_scan". An empty part adds no underscore.
  std::string collapsed(identifier);
  if (!subgroup.empty()) collapsed = std::string(subgroup) + "_" + collapsed;
  if (!group.empty()) collapsed = std::string(group) + "_" + collapsed;
  return ascii_lower(collapsed);
}

BasePerformanceAnalytics::BasePerformanceAnalytics(Recorder recorder, Clock clock)
    : recorder_(std::move(recorder)), clock_(clock ? std::move(clock) : Clock(monotonic_counter)) {
  if (!recorder_) {
    recorder_ = [](const std::string& metric_type, bool is_timer, std::int64_t count, const nlohmann::json& pairs) {
      // The sink is looked up for each record, so one installed after construction is used;
      // without a sink the record is dropped.
      if (auto sink = log::telemetry_sink()) sink->record_app_metric(metric_type, MODULE_NAME, is_timer, count, pairs);
    };
  }
}

Activity_Performance_Measurement_Functions BasePerformanceAnalytics::activity_performance_measurement_functions(
    std::string_view group_view, std::string_view subgroup_view) {
  // Copied into strings because the returned functions may be called after the viewed text is
  // gone. They also capture this object, which must outlive them.
  const std::string group(group_view);
  const std::string subgroup(subgroup_view);
  return {
      .link_event_to_activity =
          [this, group, subgroup](std::string_view event, std::string_view activity) {
            link_event_to_activity(event, activity, group, subgroup, group, subgroup);
          },
      .record_activity_start = [this, group, subgroup](std::string_view id) { record_activity_start(id, group, subgroup); },
      .record_activity_end =
          [this, group, subgroup](std::string_view id, std::optional<std::string> metric_type) {
            record_activity_end(id, std::move(metric_type), group, subgroup);
          },
      .record_event = [this, group, subgroup](std::string_view id,
                                              std::int64_t number) { record_event(id, number, group, subgroup); },
  };
}

// Finds the counter or creates it at zero, so reading an unknown event also adds it. The reference
// survives later insertions, since map nodes do not move.
BasePerformanceAnalytics::Event& BasePerformanceAnalytics::event_locked(const std::string& id) {
  auto [it, created] = events_.try_emplace(id);
  if (created) it->second.remote = marked_.count(id) > 0;
  return it->second;
}

void BasePerformanceAnalytics::send_event_locked(const std::string& id, Event& event, std::int64_t number) {
  const double now = clock_();
  // The first record has no predecessor and reports 0.0; records sent at 10.0 and 12.5 seconds
  // report 0.0 and then 2.5.
  const double since_last = event.last_record ? now - *event.last_record : 0.0;
  recorder_(id, false, number, {{"time_since_last", since_last}});
  event.last_record = now;
}

void BasePerformanceAnalytics::set_count_locked(const std::string& id, Event& event, std::int64_t count) {
  // Sent before the new count is stored, as the record carries the change and not the total: going
  // from 10 to 4 sends -6.
  if (event.remote) send_event_locked(id, event, count - event.count);
  event.count = count;
}

void BasePerformanceAnalytics::link_event_to_activity(std::string_view event_identifier,
                                                      std::string_view activity_identifier, std::string_view event_group,
                                                      std::string_view event_subgroup, std::string_view activity_group,
                                                      std::string_view activity_subgroup) {
  std::lock_guard lock(mutex_);
  links_[collapse_performance_identifier(activity_identifier, activity_group, activity_subgroup)].insert(
      collapse_performance_identifier(event_identifier, event_group, event_subgroup));
}

void BasePerformanceAnalytics::end_activity_locked(const std::string& id, const std::optional<std::string>& metric_type) {
  auto found = activities_.find(id);
  // Ending an activity that is not running records nothing.
  if (found == activities_.end()) return;
  // Taken out of the map before the recorder runs, so a recorder that calls back in on this thread
  // finds the activity already ended.
  const Activity activity = std::move(found->second);
  activities_.erase(found);
  nlohmann::json pairs = nlohmann::json::object();
  // An event that stood at 5 at the start and at 12 now is reported as 7. Only events linked when
  // the activity started appear here.
  for (const auto& [event_id, at_start] : activity.counts_at_start) pairs[event_id] = event_locked(event_id).count - at_start;
  pairs["value"] = clock_() - activity.begin;
  recorder_(metric_type.value_or(id), true, 1, pairs);
}

void BasePerformanceAnalytics::record_activity_start(std::string_view identifier, std::string_view group,
                                                     std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  const std::string id = collapse_performance_identifier(identifier, group, subgroup);
  // Starting an activity that is still running first ends the earlier run, which is recorded under
  // the activity's own name.
  end_activity_locked(id, std::nullopt);
  Activity activity{.begin = clock_(), .counts_at_start = {}};
  if (auto linked = links_.find(id); linked != links_.end()) {
    for (const std::string& event_id : linked->second) activity.counts_at_start[event_id] = event_locked(event_id).count;
  }
  activities_[id] = std::move(activity);
}

void BasePerformanceAnalytics::record_activity_end(std::string_view identifier, std::optional<std::string> metric_type,
                                                   std::string_view group, std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  end_activity_locked(collapse_performance_identifier(identifier, group, subgroup), metric_type);
}

void BasePerformanceAnalytics::mark_event_for_remote_logging(std::string_view identifier, std::string_view group,
                                                             std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  marked_.insert(collapse_performance_identifier(identifier, group, subgroup));
}

void BasePerformanceAnalytics::record_event(std::string_view identifier, std::int64_t number, std::string_view group,
                                            std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  const std::string id = collapse_performance_identifier(identifier, group, subgroup);
  Event& event = event_locked(id);
  // The counter is cumulative, so the increment becomes a new total; the difference taken later
  // gives the number back for the record.
  set_count_locked(id, event, event.count + number);
}

void BasePerformanceAnalytics::set_event_count(std::string_view identifier, std::int64_t count, std::string_view group,
                                               std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  const std::string id = collapse_performance_identifier(identifier, group, subgroup);
  set_count_locked(id, event_locked(id), count);
}

std::int64_t BasePerformanceAnalytics::event_count(std::string_view identifier, std::string_view group,
                                                   std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  return event_locked(collapse_performance_identifier(identifier, group, subgroup)).count;
}

void BasePerformanceAnalytics::start_batching_event(std::string_view identifier, std::string_view group,
                                                    std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  // Closes a batch already open for this event, so its count is reported and not overwritten. It
  // takes the same mutex again, which works only because the mutex is recursive.
  stop_batching_event(identifier, group, subgroup);
  const std::string id = collapse_performance_identifier(identifier, group, subgroup);
  Event& event = event_locked(id);
  // With the flag off, occurrences still raise the counter but send nothing until the batch stops.
  event.remote = false;
  batches_[id] = event.count;
}

void BasePerformanceAnalytics::stop_batching_event(std::string_view identifier, std::string_view group,
                                                   std::string_view subgroup) {
  std::lock_guard lock(mutex_);
  const std::string id = collapse_performance_identifier(identifier, group, subgroup);
  auto batch = batches_.find(id);
  if (batch == batches_.end()) return;
  Event& event = event_locked(id);
  event.remote = marked_.count(id) > 0;
  // A batch opened at 3 and closed at 8 sends one record of 5. The flag is restored first because
  // it decides whether the batch is reported; an unmarked event just loses its batch entry.
  if (event.remote) send_event_locked(id, event, event.count - batch->second);
  batches_.erase(batch);
}

}  // namespace quarn
