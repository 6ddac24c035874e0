// Measures how the engine performs while it runs and turns the measurements into telemetry.
//
// An activity has a start and an end (a full scan, a session renewal): ending it records a timer of
// its duration with, for each event linked to it, how often that event happened meanwhile. An event
// is a bare occurrence (an item scanned): its counter always counts; a record is sent per
// occurrence only for events marked for remote logging, and a batch turns a burst into one record.
// Activities and events are named by an identifier within a group and a subgroup, collapsed to
// "group_subgroup_identifier" in lower case.
//
// `PerformanceAnalytics` (process-wide, created on first use) keeps everything under one re-entrant
// lock, held also around the telemetry call it makes, so any thread may call any operation.
// Durations use the monotonic clock. Records go to the installed telemetry sink (log layer), which
// the telemetry collector implements.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop_utils/singleton.h"

namespace quarn {

// The identifier as collapsed text; an empty group or subgroup is none.
std::string collapse_performance_identifier(std::string_view identifier, std::string_view group = {},
                                            std::string_view subgroup = {});

// The four operations bound to one group and subgroup.
struct Activity_Performance_Measurement_Functions {
  std::function<void(std::string_view event, std::string_view activity)> link_event_to_activity;
  std::function<void(std::string_view identifier)> record_activity_start;
  std::function<void(std::string_view identifier, std::optional<std::string> metric_type)> record_activity_end;
  std::function<void(std::string_view identifier, std::int64_t number)> record_event;
};

class BasePerformanceAnalytics {
 public:
  // What one record becomes: the metric type, timer or counter, its count and its pairs.
  using Recorder =
      std::function<void(const std::string& metric_type, bool is_timer, std::int64_t count, const nlohmann::json& pairs)>;
  using Clock = std::function<double()>;  // seconds, monotonic

  static constexpr std::string_view MODULE_NAME = "performance_analytics";

  // Defaults: the telemetry sink and the protected monotonic clock.
  explicit BasePerformanceAnalytics(Recorder recorder = {}, Clock clock = {});
  virtual ~BasePerformanceAnalytics() = default;
  BasePerformanceAnalytics(const BasePerformanceAnalytics&) = delete;
  BasePerformanceAnalytics& operator=(const BasePerformanceAnalytics&) = delete;

  Activity_Performance_Measurement_Functions activity_performance_measurement_functions(std::string_view group = {},
                                                                                      std::string_view subgroup = {});
  void link_event_to_activity(std::string_view event_identifier, std::string_view activity_identifier,
                              std::string_view event_group = {}, std::string_view event_subgroup = {},
                              std::string_view activity_group = {}, std::string_view activity_subgroup = {});
  void record_activity_start(std::string_view identifier, std::string_view group = {}, std::string_view subgroup = {});
  void record_activity_end(std::string_view identifier, std::optional<std::string> metric_type = std::nullopt,
                           std::string_view group = {}, std::string_view subgroup = {});
  void mark_event_for_remote_logging(std::string_view identifier, std::string_view group = {},
                                     std::string_view subgroup = {});
  void record_event(std::string_view identifier, std::int64_t number = 1, std::string_view group = {},
                    std::string_view subgroup = {});
  void set_event_count(std::string_view identifier, std::int64_t count, std::string_view group = {},
                       std::string_view subgroup = {});
  std::int64_t event_count(std::string_view identifier, std::string_view group = {}, std::string_view subgroup = {});
  void start_batching_event(std::string_view identifier, std::string_view group = {}, std::string_view subgroup = {});
  void stop_batching_event(std::string_view identifier, std::string_view group = {}, std::string_view subgroup = {});

 private:
  struct Event {
    bool remote = false;
    std::optional<double> last_record;  // monotonic seconds of its last remote record
    std::int64_t count = 0;
  };
  struct Activity {
    double begin = 0;
    std::map<std::string, std::int64_t> counts_at_start;  // linked event -> its count at the start
  };

  Event& event_locked(const std::string& id);
  void set_count_locked(const std::string& id, Event& event, std::int64_t count);
  void send_event_locked(const std::string& id, Event& event, std::int64_t number);
  void end_activity_locked(const std::string& id, const std::optional<std::string>& metric_type);

  Recorder recorder_;
  Clock clock_;
  std::recursive_mutex mutex_;  // guards everything below; held around the recorder
  std::set<std::string> marked_;
  std::map<std::string, std::set<std::string>> links_;  // activity -> linked events
  std::map<std::string, Activity> activities_;
  std::map<std::string, std::int64_t> batches_;  // event -> its count when batching started
  std::map<std::string, Event> events_;
};

class PerformanceAnalytics final : public BasePerformanceAnalytics, public Singleton<PerformanceAnalytics> {
 public:
  static constexpr bool explicit_init_required = false;
  using BasePerformanceAnalytics::BasePerformanceAnalytics;
};

}  // namespace quarn
