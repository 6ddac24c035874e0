// Where application metrics go: components below the telemetry layer record through
// `record_app_metric`, and the telemetry collector installs itself as the sink. Until then (and in
// tests that install nothing) metrics are dropped.
//
// Any thread may record; the sink is called on the recording thread, outside this module's mutex
// (which guards only the installed sink). A sink must not throw.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quarn {

// One application event: a counter, or a timer whose number travels under the key "value".
struct AppMetric {
  std::string metric_type;
  std::string module;
  bool is_timer = false;
  std::int64_t count = 1;
  std::map<std::string, std::string> extra_tags;
  nlohmann::json key_values = nlohmann::json::object();
};

class AppMetricSink {
 public:
  virtual ~AppMetricSink() = default;
  virtual void record_app_metric(const AppMetric& metric) = 0;
};

// Installs the sink; nullptr restores the default, which drops every metric.
void set_app_metric_sink(std::shared_ptr<AppMetricSink> sink);

void record_app_metric(const AppMetric& metric);

// A sink that records through `record_app_metric`, into whichever sink is installed at the time:
// for components that take a sink of their own.
std::shared_ptr<AppMetricSink> installed_app_metric_sink();

}  // namespace quarn
