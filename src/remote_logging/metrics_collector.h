// The one facade every component records telemetry through: application events (counters and
// timers), exceptions and log records. Each record is aggregated at once into the live telemetry
// database by the store; uploads happen on the scheduler's thread while sending is switched on.
//
// `MetricsCollector` (process-wide, created on first use) owns its store for the life of the
// process and a scheduler only between `start_sending_remote_logs` and `stop_sending_remote_logs`.
// Any thread may record: recording is synchronous but bounded by the store's lock wait. `mutex_`
// guards only the scheduler pointer and is never held while recording, starting or joining.
// Records made on the scheduler's own thread (its sender's network warnings, the upload budget's
// metric) are stored but do not wake the scheduler, so telemetry's own failures never drive
// uploads in a loop.
//
// Texts from outside telemetry are cleaned before they are stored: a log record keeps only the
// fields its template marks as constant ("{:>}"), an exception its classes and frames (no message),
// and every text value has its URL queries and known secrets masked.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/singleton.h"
#include "log/telemetry_sink.h"
#include "remote_logging/metrics_models.h"
#include "util/app_metric_sink.h"

namespace quarn {

class MetricsStore;
class MetricsScheduler;

// The interface of the application's periodic metric recorders.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void record() = 0;
};

// Text with the queries of the URLs in it masked, and the values of secret keys written as
// key=value or "key": "value" masked: what may leave the machine of a free text.
std::string telemetry_safe_text(std::string_view text);

class MetricsCollector final : public Singleton<MetricsCollector> {
 public:
  static constexpr bool explicit_init_required = false;
  using SchedulerFactory = std::function<std::shared_ptr<MetricsScheduler>(std::shared_ptr<MetricsStore>)>;

  // A new store on the live database of the file manager's metrics folder, and the default
  // factory: `MetricsScheduler(MetricsSender(store))`.
  MetricsCollector();
  MetricsCollector(std::shared_ptr<MetricsStore> store, SchedulerFactory construct_metrics_scheduler);
  ~MetricsCollector();

  void record_app_metric(const std::string& metric_type, const std::string& module,
                         std::string_view tsdb_type = TSDBType::COUNTER, std::int64_t count = 1,
                         const nlohmann::json& extra_tags = nlohmann::json::object(), bool log_metric = false,
                         const nlohmann::json& key_values = nlohmann::json::object());
  void record_app_metric(const AppMetric& metric);
  void record_exception(const std::exception_ptr& exception, const std::string& stack_trace,
                        const std::vector<MetricFrame>& frames);
  // Inside a catch block: the exception being handled with the frames where it was caught.
  void record_exception_from_handler();
  void record_log(std::string_view log_level, std::string_view path_name, int line_number, std::string_view message,
                  std::string_view unformatted_message);
  // Runs `block(recorder)` inside a MetricAndLatencyRecorder bound to this collector.
  template <typename F>
  void record_metric_and_latency(std::string metric_type, std::string module, F&& block,
                                 nlohmann::json extra_tags = nlohmann::json::object(), bool metric_on_start = false,
                                 bool metric_on_exception = false,
                                 nlohmann::json key_value_pairs = nlohmann::json::object());
  // Stores a model as it is (the other record operations end here).
  void record(const MetricsModel& model);

  bool sending_remote_logs_is_allowed() const;
  void start_sending_remote_logs();
  // Stops the scheduler and waits for its thread, which makes one last (bounded) attempt.
  void stop_sending_remote_logs();

  MetricsStore& store() { return *store_; }
  std::shared_ptr<MetricsScheduler> scheduler() const;

  // Installs the shared collector as the sink of application metrics and of log telemetry.
  static void install_as_sink();

 private:
  std::shared_ptr<MetricsStore> store_;
  SchedulerFactory construct_metrics_scheduler_;
  mutable std::mutex mutex_;
  std::shared_ptr<MetricsScheduler> scheduler_;  // guarded by mutex_
};

MetricsCollector& get_metrics_collector();

// A scope that times a block and then records a timer metric_type + "_TIMER" and a counter
// metric_type + "_COUNTER" (and, on entry with `metric_on_start`, a counter + "_COUNTER_START").
// Durations use the monotonic clock; start and end times are also kept as UTC for readers. Owned by
// the thread that entered it.
//
//   MetricAndLatencyRecorder recorder("FULL_SCAN", "local_scanner", {}, false, true, &collector);
//   recorder.run([&](MetricAndLatencyRecorder& r) { scan(); r.key_value_pairs["items"] = n; });
class MetricAndLatencyRecorder {
 public:
  using MonotonicClock = std::function<double()>;

  // Throws std::invalid_argument (the type error) without a collector.
  MetricAndLatencyRecorder(std::string metric_type, std::string module,
                           nlohmann::json extra_tags = nlohmann::json::object(), bool metric_on_start = false,
                           bool metric_on_exception = false, MetricsCollector* metrics_collector = nullptr,
                           nlohmann::json key_value_pairs = nlohmann::json::object(), MonotonicClock clock = {});
  MetricAndLatencyRecorder(const MetricAndLatencyRecorder&) = delete;
  MetricAndLatencyRecorder& operator=(const MetricAndLatencyRecorder&) = delete;

  // Enters the scope: "Cannot re-enter {}." when entered before.
  void enter();
  // Leaves it; `exception` is what the block raised (none: it ended normally).
  void exit(const std::exception_ptr& exception = nullptr);
  // Enters, runs the block and leaves; the block's exception propagates.
  template <typename F>
  void run(F&& block) {
    enter();
    try {
      block(*this);
    } catch (...) {
      exit(std::current_exception());
      throw;
    }
    exit();
  }

  void stop_timer();
  std::optional<std::int64_t> start_time() const { return start_utc_; }
  std::optional<std::int64_t> end_time() const { return end_utc_; }
  double timer_value_in_seconds() const;
  std::string to_string() const;

  nlohmann::json extra_tags;
  nlohmann::json key_value_pairs;

 private:
  std::string metric_type_;
  std::string module_;
  bool metric_on_start_;
  bool metric_on_exception_;
  MetricsCollector* collector_;
  MonotonicClock clock_;
  bool entered_ = false;
  std::optional<double> start_;
  std::optional<double> end_;
  std::optional<std::int64_t> start_utc_;
  std::optional<std::int64_t> end_utc_;
};

template <typename F>
void MetricsCollector::record_metric_and_latency(std::string metric_type, std::string module, F&& block,
                                                 nlohmann::json extra_tags, bool metric_on_start,
                                                 bool metric_on_exception, nlohmann::json key_value_pairs) {
  MetricAndLatencyRecorder recorder(std::move(metric_type), std::move(module), std::move(extra_tags), metric_on_start,
                                    metric_on_exception, this, std::move(key_value_pairs));
  recorder.run(std::forward<F>(block));
}

}  // namespace quarn
