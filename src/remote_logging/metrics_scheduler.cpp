/*
 * Sends metrics from a background thread that alternates between attempts, limited by a leaky
 * bucket, and waits. A new event ends the first wait early; a fixed period then lets further
 * events gather before the next attempt. Scheduler and thread share one state object holding the
 * sender, events and stop sources. Stopping cancels the running send and leads to one last,
 * time-limited attempt.
 */
#include "remote_logging/metrics_scheduler.h"

#include "conf/configuration.h"
#include "desktop_utils/timing.h"
#include "log/log.h"
#include "remote_logging/metrics_sender.h"
#include "sync/core/sync_thread.h"
#include "util/leaky_bucket.h"

namespace quarn {

namespace {

// The bound of the last attempt when the setting cannot be read.
constexpr double kDefaultCleanupTime = 3;

// One attempt; returns how long to wait before the next.
double attempt_send(MetricsSender& sender, LeakyBucket& bucket, const MetricsSender::SendOptions& options) {
  const Configuration& config = Configuration::get_shared_instance();
  QLOG_DEBUG("Checking to see if metrics can be sent");
  try {
    // When the bucket refuses, its own wait time is returned and the sender is not touched. This
    // holds for the last attempt too, which may therefore send nothing.
    const auto [allowed, wait] = bucket.allows_operation();
    if (!allowed) return wait;
    const bool sent = sender.send(options);
    return config.get_double(sent ? "metrics_scheduler.max_flush_wait_time" : "metrics_scheduler.failure_wait_time");
  } catch (const std::exception& error) {
    // Caught here so that a failed send delays the next attempt instead of ending the thread.
    QLOG_ERROR("Metrics Scheduler failed to send metrics: {}", error.what());
    return config.get_double("metrics_scheduler.failure_wait_time");
  }
}

}  // namespace

MetricsScheduler::MetricsScheduler(std::shared_ptr<MetricsSender> sender) : state_(std::make_shared<State>()) {
  state_->sender = std::move(sender);
}

MetricsScheduler::~MetricsScheduler() { stop(false); }

MetricsSender& MetricsScheduler::metrics_sender() const { return *state_->sender; }

void MetricsScheduler::start() {
  // The thread holds its own reference to the state and does not capture the scheduler, because
  // the destructor does not wait for it.
  std::shared_ptr<State> state = state_;
  thread_ = std::make_shared<SyncThread>([state] { run(state); }, std::string(THREAD_NAME), true);
  thread_->start();
}

void MetricsScheduler::notify_new_event() { state_->wake_up.set(); }

void MetricsScheduler::stop(bool wait_until_done) {
  // The flag is set before the events, so a loop woken by them sees it.
  state_->stopping.store(true);
  state_->stop_source.request_stop();
  state_->stop_event.set();
  state_->wake_up.set();
  if (!wait_until_done || !thread_ || !thread_->is_started()) return;
  // The last attempt may take the cleanup time; a post still running then is ended.
  if (!thread_->wait_for_end(Seconds(cleanup_time()))) state_->last_attempt_stop_source.request_stop();
  thread_->join();
}

double MetricsScheduler::cleanup_time() {
  try {
    return Configuration::get_shared_instance().get_time_span("metrics_collector.max_cleanup_time").count();
  } catch (const std::exception& error) {
    QLOG_ERROR("Metrics Scheduler cannot read its cleanup time: {}", error.what());
    return kDefaultCleanupTime;
  }
}

bool MetricsScheduler::is_scheduler_thread() const {
  return state_->thread_id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void MetricsScheduler::run(const std::shared_ptr<State>& state) {
  state->thread_id.store(std::this_thread::get_id(), std::memory_order_release);
  const Configuration& config = Configuration::get_shared_instance();
  QLOG_INFO("Starting up.  Metrics will now be sent to Quarn.");
  LeakyBucket bucket(config.get_double("metrics_scheduler.leaky_bucket_size"),
                     config.get_double("metrics_scheduler.leaky_bucket_max_avg_rate"));
  const MetricsSender::SendOptions running{.timeout = std::nullopt, .stop = state->stop_source.get_token()};
  while (!state->stopping.load()) {
    const double wait = attempt_send(*state->sender, bucket, running);
    if (state->stopping.load()) break;
    sleep_on_event(state->wake_up, wait, "MetricsScheduler (wait on new metric)");
    // Waits on the stop event, so new metrics do not shorten this period but a stop does.
    sleep_on_event(state->stop_event, config.get_double("metrics_scheduler.aggregration_period"),
                   "Metrics Scheduler (aggregate metrics)");
    // Cleared only after the period, since the next attempt follows at once. If this wipes the
    // signal from stop(), the loop condition still sees the flag.
    state->wake_up.clear();
  }
  // The last attempt must not hold up the exit, whatever the endpoint does.
  attempt_send(*state->sender, bucket,
               {.timeout = cleanup_time(), .stop = state->last_attempt_stop_source.get_token()});
  QLOG_INFO("Shutting down...  No more metrics will be sent to Quarn until sync is restarted.");
}

}  // namespace quarn
