/*
 * Keeps one process-wide sink behind a mutex. Recording copies the pointer under the lock and
 * calls the sink after releasing it, so a sink may itself record, and stays alive if replaced
 * meanwhile.
 */
#include "util/app_metric_sink.h"

#include <mutex>
#include <utility>

namespace quarn {

namespace {

std::mutex sink_mutex;  // guards installed_sink
std::shared_ptr<AppMetricSink> installed_sink;

class ForwardingSink final : public AppMetricSink {
 public:
  // Unqualified, the name would find this member and recurse.
  void record_app_metric(const AppMetric& metric) override { quarn::record_app_metric(metric); }
};

}  // namespace

std::shared_ptr<AppMetricSink> installed_app_metric_sink() {
  static const auto sink = std::make_shared<ForwardingSink>();
  return sink;
}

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
