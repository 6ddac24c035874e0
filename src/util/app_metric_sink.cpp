#include "util/app_metric_sink.h"

#include <mutex>
#include <utility>

namespace quarn {

namespace {

std::mutex sink_mutex;  // guards installed_sink
std::shared_ptr<AppMetricSink> installed_sink;

}  // namespace

void set_app_metric_sink(std::shared_ptr<AppMetricSink> sink) {
  std::lock_guard lock(sink_mutex);
  installed_sink = std::move(sink);
}

void record_app_metric(const AppMetric& metric) {
  std::shared_ptr<AppMetricSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  if (sink) sink->record_app_metric(metric);
}

}  // namespace quarn
