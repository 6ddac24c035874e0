// For tests: an application-metric sink that keeps every metric it is given, from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "util/app_metric_sink.h"

namespace quarn::test_support {

class RecordingAppMetricSink final : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    std::lock_guard lock(mutex_);
    metrics_.push_back(metric);
  }
  std::vector<AppMetric> metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AppMetric> metrics_;
};

}  // namespace quarn::test_support
