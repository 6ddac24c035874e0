// For the telemetry tests: a private application-data folder (so "metrics.db" lives in a temporary
// folder), a clean configuration with fast database retries, and helpers that read the live rows.
// The telemetry tables are process-wide families: the fixture closes them and drops the shared
// collector before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "remote_logging/aggregated_metrics.h"
#include "remote_logging/metrics_collector.h"
#include "remote_logging/metrics_store.h"
#include "support/configuration_fixture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::test_support {

// The metrics folder in a temporary folder and fast database retries, for as long as it lives.
// Construct it after the configuration is clean.
class MetricsEnvironment {
 public:
  MetricsEnvironment() : data_home_("XDG_DATA_HOME", (data_.path() / "data").string()) {
    std::filesystem::create_directories(data_.path() / "data");
    close_all();
    Configuration::get_shared_instance().set("db.number_of_lock_attempts", 2);
    Configuration::get_shared_instance().set("db.min_time_between_lock_attempts", 0.01);
  }
  ~MetricsEnvironment() { close_all(); }
  MetricsEnvironment(const MetricsEnvironment&) = delete;
  MetricsEnvironment& operator=(const MetricsEnvironment&) = delete;

  static void close_all() {
    MetricsCollector::reset_shared_instance();
    AggregatedMetric::close();
    OutgoingAggregatedMetric::close();
  }

 private:
  TempDir data_;
  ScopedEnvironmentVariable data_home_;
};

inline std::vector<MetricRow> live_rows() {
  std::vector<MetricRow> rows;
  for (const AggregatedMetric& row : AggregatedMetric::find_all()) rows.push_back(metric_row_of(row));
  return rows;
}
inline std::vector<MetricRow> outgoing_rows() {
  std::vector<MetricRow> rows;
  for (const OutgoingAggregatedMetric& row : OutgoingAggregatedMetric::find_all()) rows.push_back(metric_row_of(row));
  return rows;
}

class MetricsTest : public ConfigurationTest {
 protected:
  MetricsEnvironment metrics_environment_;
};

}  // namespace quarn::test_support
