// The telemetry records: what one or more occurrences of the same kind look like on the wire, and
// the aggregation hash that decides which records share a row of "metrics.db".
//
// `MetricsModel` is the abstract record: a count and a payload built in three steps (the common
// fields, the model's own fields merged over them, then "tags"). The three concrete models are an
// application event (counter or timer), an exception and a log record. `MetricAggregator` holds the
// hashing helpers: a SHA-1 over the text of each descriptor, where maps and lists are written as
// JSON with sorted keys so that equal descriptors give equal bytes on every machine.
//
// Models are values built on the recording thread and read by it alone. The encoding-failure guard
// is one process-wide flag under one mutex.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_ENUM(TSDBType, std::string_view, (COUNTER, "counter"), (TIMER, "timer"));

// A lower number is more urgent.
QUARN_ENUM(MetricsPriority, int, (EXCEPTION, 1), (LOGGED_UNKNOWN, 2), (LOGGED_FATAL, 3), (LOGGED_ERROR, 4),
           (LOGGED_WARNING, 5), (APP_EVENT, 6), (LOGGED_INFO, 7), (LOGGED_DEBUG, 8));

// The application metric types the dashboards read; the value is the metric type on the wire.
struct DashboardMetrics {
  QUARN_ENUM_MEMBERS(std::string_view, (UPLOAD_SUCCESS_BYTES, "UPLOAD_SUCCESS_BYTE"), (UPLOAD_ATTEMPT, "UPLOAD_ACTUAL"),
                     (UPLOAD_ATTEMPT_BYTES, "UPLOAD_ACTUAL_BYTE"), (DOWNLOAD_SUCCESS_BYTES, "DOWNLOAD_SUCCESS_BYTE"),
                     (DOWNLOAD_ATTEMPT, "DOWNLOAD_ACTUAL"), (DOWNLOAD_ATTEMPT_BYTES, "DOWNLOAD_ACTUAL_BYTE"),
                     (API_CALL_EVENTS_OPTIONS, "OPTIONS /events"), (API_CALL_EVENTS_GET, "GET /events"),
                     (API_CALL_GAT, "GAT"), (API_CALL_GAT_WITH_URL, "GAT_WITH_URL"),
                     (API_CALL_VERSIONS, "/apps/me/versions"),
                     (AUTO_UPDATE_DOWNLOAD_METRIC_TYPE, "AUTO_UPDATE_DOWNLOAD"), UPLOAD_SUCCESS, DOWNLOAD_SUCCESS,
                     PIPELINE_LATENCY, SYNC_EVENT, SYNC_EVENT_RESULT, SYNC_EVENT_CONFLICT, MAC_PACKAGE_CREATION,
                     TREE_SIZE, ITEM_SYNC_STATUS, PROBLEM_FILES_COUNT_BY_TYPE, API_CALL, RUN, GEN3_DETECTED,
                     START_SYNC, MOVE_ASIDE_OLD_USER, RESTART, LOGOUT, SHUTDOWN, TERMINATE, USER_QUIT, PAUSE, RESUME,
                     SYNC_QUIT_DUE_TO_UNHANDLED_EXCEPTION, SYNC_4227_ROOT_FOLDER_WATCHDOG, OLVEC_LATENCY,
                     OLVEC_MISSING_SHA1, OPERATION_FAILED, NEW_SYNC_VERSION_DETECTED, ATTEMPTS_TO_AUTO_UPDATE,
                     ATTEMPTS_TO_BACKUP_FOR_AUTO_UPDATE, ABANDONED_AUTO_UPDATE, SYNC_QUIT_DUE_TO_AUTOUPDATE,
                     UNEXPECTED_SERVICE_RUNNING, FILE_SYSTEM_TYPE, ROOT_SYNC_FOLDER_CANDIDATE_TYPE, FOLDER_REDIRECT,
                     OAUTH2_AUTHORIZATION_ERROR, LOG_UPLOAD_CLIENT_SETTINGS_REQUESTED, LOG_UPLOAD_JWT_AUTH_REQUESTED,
                     LOG_UPLOAD_FILE_UPLOAD_STARTED, LOGIN_FILE_DOWNLOAD, LOGIN_WEB_SUCCESS, LOGIN_FLOW_CHANGED)
};

QUARN_ENUM(DashboardMetricsRealtimeMethods, std::string_view, SUBSCRIBE, CHECK);

// Cuts of the record fields, in characters.
inline constexpr std::size_t kMaxPairKeyLength = 100;
inline constexpr std::size_t kMaxPairValueLength = 250;
inline constexpr std::size_t kMaxStackTraceLength = 1000;
inline constexpr std::size_t kMaxLogFieldLength = 250;

// One frame of a call stack, as the program's tracebacks print it.
struct MetricFrame {
  std::string file;
  int line = 0;
  std::string function;

  friend bool operator==(const MetricFrame&, const MetricFrame&) = default;
};

// The frames of a traceback text (lines `File "<path>", line <n>, in <function>`), oldest first;
// other lines are skipped.
std::vector<MetricFrame> frames_from_traceback(std::string_view traceback);

// An exception as a telemetry record knows it: its class and, for nested exceptions, the class and
// text of each inner exception, innermost last.
struct MetricException {
  std::string class_name;
  std::vector<std::pair<std::string, std::string>> inner;  // (class, message)
};
MetricException metric_exception_of(const std::exception_ptr& exception);

class MetricAggregator {
 public:
  MetricAggregator() = delete;

  // The lower-case hexadecimal SHA-1 of the descriptors' texts fed one after the other.
  static std::string hash(std::initializer_list<nlohmann::json> descriptors);
  // The class, the stack identifier (when there are frames) and each inner exception's class and
  // message; the exception's own message stays out.
  static std::string exception_hash(const MetricException& exception, const std::vector<MetricFrame>& frames);
  // (module, line) of the innermost frame outside `ignored_modules`, or no value.
  static std::optional<std::pair<std::string, int>> extract_final_call_identifier(
      const std::vector<MetricFrame>& frames, const std::vector<std::string>& ignored_modules = {});
  // [[file base name, line], ...] of every frame, outermost first.
  static nlohmann::json extract_stack_trace_identifier(const std::vector<MetricFrame>& frames);
  // The base name without its extension, then the part after the last ".".
  static std::string extract_module_name(std::string_view path_name);
};

// The current UTC time in whole seconds since the epoch.
std::int64_t metrics_utc_now();

// The first / last `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);
std::string last_characters(std::string_view text, std::size_t count);

class MetricsModel {
 public:
  explicit MetricsModel(std::int64_t count = 1) : count_(count) {}
  virtual ~MetricsModel() = default;
  MetricsModel(const MetricsModel&) = default;
  MetricsModel& operator=(const MetricsModel&) = default;

  virtual int priority() const = 0;
  virtual std::string aggregation_hash() const = 0;
  bool is_timer() const { return tsdb_type() == TSDBType::TIMER; }
  std::int64_t count() const { return count_; }
  // The JSON payload, or no value when it cannot be encoded (the failure is then recorded once as an
  // exception through the collector).
  std::optional<std::string> payload() const;
  // The payload object before encoding.
  nlohmann::json payload_object() const;

  virtual std::string_view tsdb_type() const { return TSDBType::COUNTER; }
  virtual nlohmann::json extra_tags() const { return nlohmann::json::object(); }
  virtual nlohmann::json metric_specific_payload() const { return nlohmann::json::object(); }
  virtual std::string metric_category() const { return "analytics"; }
  virtual std::string metric_name() const = 0;
  virtual std::string metric_type() const = 0;
  virtual std::string module_name() const { return "Unknown"; }
  // The raw number a timer carries under "value"; none for a counter or a timer without it.
  virtual std::optional<double> timer_value() const { return std::nullopt; }

  // "{<module>:<metric name>}".
  std::string to_string() const;

 private:
  std::int64_t count_;
};

class MetricsAppEventModel final : public MetricsModel {
 public:
  // `key_values` is an object; `extra_tags` an object of texts or numbers.
  MetricsAppEventModel(std::string metric_type, std::string module, std::string_view tsdb_type = TSDBType::COUNTER,
                       std::int64_t count = 1, nlohmann::json extra_tags = nlohmann::json::object(),
                       nlohmann::json key_values = nlohmann::json::object());

  int priority() const override { return MetricsPriority::APP_EVENT; }
  std::string aggregation_hash() const override;
  std::string_view tsdb_type() const override { return tsdb_type_; }
  nlohmann::json extra_tags() const override { return extra_tags_; }
  nlohmann::json metric_specific_payload() const override;
  std::string metric_name() const override { return "sync.analytics." + metric_type_; }
  std::string metric_type() const override { return metric_type_; }
  std::string module_name() const override { return module_; }
  std::optional<double> timer_value() const override;

  // The value given for `key`, unconverted and uncut; std::out_of_range for a missing key.
  const nlohmann::json& metric_attribute_value_from_key(std::string_view key) const;

 private:
  std::string metric_type_;
  std::string module_;
  std::string tsdb_type_;
  nlohmann::json extra_tags_;
  nlohmann::json key_values_;
};

class MetricsExceptionModel final : public MetricsModel {
 public:
  MetricsExceptionModel(MetricException exception, std::string stack_trace, std::vector<MetricFrame> frames);

  int priority() const override { return MetricsPriority::EXCEPTION; }
  std::string aggregation_hash() const override;
  nlohmann::json extra_tags() const override { return {{"line_number", line_}}; }
  nlohmann::json metric_specific_payload() const override;
  std::string metric_category() const override { return "diagnostic"; }
  std::string metric_name() const override { return "sync.diagnostic.exception"; }
  std::string metric_type() const override { return exception_.class_name; }
  std::string module_name() const override { return module_; }

 private:
  MetricException exception_;
  std::string stack_trace_;
  std::vector<MetricFrame> frames_;
  std::string module_;
  nlohmann::json line_;  // a number, or the text "0" when no frame is known
};

class MetricsLogModel final : public MetricsModel {
 public:
  MetricsLogModel(std::string log_level, std::string path_name, int line_number, std::string message,
                  std::string unformatted_message);

  int priority() const override;
  std::string aggregation_hash() const override;
  nlohmann::json extra_tags() const override { return {{"line_number", line_number_}}; }
  nlohmann::json metric_specific_payload() const override;
  std::string metric_category() const override { return "diagnostic"; }
  std::string metric_name() const override { return "sync.diagnostic.error"; }
  std::string metric_type() const override { return "logged_" + lower_level_; }
  std::string module_name() const override { return MetricAggregator::extract_module_name(path_name_); }

 private:
  std::string lower_level_;
  std::string path_name_;
  int line_number_;
  std::string message_;
  std::string unformatted_message_;
};

}  // namespace quarn
