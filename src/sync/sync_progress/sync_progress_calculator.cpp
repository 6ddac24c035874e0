/*
 * Estimates the seconds left from the bytes still to transfer and a smoothed speed. Transfer
 * events adjust the remaining bytes and add to a progress counter; each sampling round turns that
 * counter into a speed, updates the estimate and restarts the counter. Both sides meet in
 * `Figures` under its mutex, which the timer shares so that a late round can outlive the
 * calculator. An empty estimate means still calculating, while 0 means nothing is left.
 */
#include "sync/sync_progress/sync_progress_calculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/sync_thread.h"

namespace quarn {

namespace {

// A steady clock, so changes to the system time can't distort a measured duration.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

IntervalTimer start_sampling_thread(double interval, std::function<void()> sample) {
  return set_interval(interval, std::move(sample),
                      SetIntervalOptions{.thread_factory = [](Thread::Target body) -> std::shared_ptr<Thread> {
                        return std::make_shared<SyncThread>(std::move(body), std::string(), /*daemon=*/true);
                      }});
}

}  // namespace

SyncProgressCalculator::SyncProgressCalculator(std::string id, Options options)
    : id_(std::move(id)),
      clock_(options.clock ? std::move(options.clock) : std::function<double()>(monotonic_seconds)),
      start_interval_(options.start_interval ? std::move(options.start_interval)
                                             : std::function<IntervalTimer(double, std::function<void()>)>(
                                                   start_sampling_thread)),
      figures_(std::make_shared<Figures>()) {
  const Configuration& configuration = Configuration::get_shared_instance();
  sampling_interval_ = configuration.get_double("time_remaining.calculator.sampling_interval");
  // The threshold becomes a number of rounds: 30 seconds at an interval of 2 gives 15. The
  // interval must therefore be read first.
  weights_ = Weights{
      .alpha = configuration.get_double("sync_progress.weighted_average.alpha"),
      .zero_feedback_threshold =
          configuration.get_double("time_remaining.calculator.zero_feedback_time_threshold") / sampling_interval_};
  std::lock_guard guard(figures_->mutex);
  restart_sampler_locked(*figures_, clock_());
}

SyncProgressCalculator::~SyncProgressCalculator() {
  // Signals the timer without waiting for it; a round already running finishes on the shared
  // figures.
  if (timer_) timer_->stop_event->set();
}

void SyncProgressCalculator::start_calculating() {
  QLOG_INFO("id-{}: Start calculating time remaining...", id_);
  {
    std::lock_guard guard(figures_->mutex);
    // Drops progress counted before the start, so the first round measures from now. Remaining
    // bytes and the smoothed speed are kept.
    restart_sampler_locked(*figures_, clock_());
  }
  if (timer_) timer_->stop_event->set();
  // The timer shares the figures, never the calculator.
  timer_ = start_interval_(sampling_interval_,
                           [figures = figures_, id = id_, weights = weights_, clock = clock_] {
                             sample_figures(*figures, id, weights, clock());
                           });
}

void SyncProgressCalculator::stop_calculating(bool wait_until_done) {
  QLOG_INFO("id-{}: Stop calculating time remaining...", id_);
  if (!timer_) return;
  timer_->stop_event->set();
  // The figures' mutex is not held here: a running round needs it to finish, and holding it would
  // stall the wait. The wait is bounded by the configured timeout.
  if (wait_until_done && timer_->thread && timer_->thread->is_started()) {
    timer_->thread->wait_for_end(Seconds(Configuration::get_shared_instance().get_double("client.thread_wait_timeout")));
  }
  timer_.reset();
}

void SyncProgressCalculator::clear_state() {
  QLOG_INFO("id-{}: Reset sync progress calculator.", id_);
  std::lock_guard guard(figures_->mutex);
  Figures& f = *figures_;
  f.bytes_remaining = 0;
  f.time_remaining = 0;
  f.weighted_speed = 0;
  f.transfers_by_event.clear();
  f.no_progress_count = 0;
  restart_sampler_locked(f, clock_());
}

// Starting 100 bytes adds 100, a chunk of 30 takes off 30, and completion takes off the other 70.
// A restart at 100 with 70 left adds just 30. Events without a sequence number share one entry.
void SyncProgressCalculator::add_file_transfer_event(std::string_view file_transfer_event_type,
                                                     std::optional<std::int64_t> sync_event_seq_no,
                                                     std::int64_t size, const std::string& item) {
  bool completed_without_start = false;
  {
    std::lock_guard guard(figures_->mutex);
    Figures& f = *figures_;
    std::int64_t change = 0;
    const auto found = f.transfers_by_event.find(sync_event_seq_no);
    const std::int64_t previous = found == f.transfers_by_event.end() ? 0 : found->second.remaining;
    if (file_transfer_event_type == FileTransferEventType::FILE_STARTED) {
      // A retried event replaces its bytes rather than adding them again.
      f.transfers_by_event[sync_event_seq_no] = {item, size};
      change = size - previous;
    } else if (file_transfer_event_type == FileTransferEventType::FILE_COMPLETED) {
      // Removes whatever the chunks left over. These bytes don't count as progress, so they never
      // raise the measured speed.
      change = -previous;
      if (found == f.transfers_by_event.end()) {
        completed_without_start = true;
      } else {
        f.transfers_by_event.erase(found);
      }
    } else if (file_transfer_event_type == FileTransferEventType::CHUNK_COMPLETED) {
      // Capped so an entry can't go below 0: a chunk of 50 with 30 left removes 30, yet all 50
      // count towards speed.
      const std::int64_t counted = std::min(size, previous);
      change = -counted;
      Figures::Transfer& transfer = f.transfers_by_event[sync_event_seq_no];
      if (transfer.item.empty()) transfer.item = item;
      transfer.remaining = previous - counted;
      f.incremental_progress += size;
    } else {
      // Thrown before any figure has changed.
      throw ValueError(fmt::format("Unsupported file transfer event: {}", file_transfer_event_type));
    }
    // Leaving the idle state turns the estimate from 0 to still calculating. It tests the old byte
    // count, so it has to come before the addition.
    if (f.bytes_remaining == 0 && f.time_remaining == 0 && change != 0) f.time_remaining = std::nullopt;
    f.bytes_remaining += change;
  }
  if (completed_without_start) {
    QLOG_DEBUG("id-{}: FILE_COMPLETED was called without FILE_STARTED, for sync_event_seq_no: {}", id_,
               sync_event_seq_no ? std::to_string(*sync_event_seq_no) : std::string("None"));
  }
}

void SyncProgressCalculator::sample() { sample_figures(*figures_, id_, weights_, clock_()); }

void SyncProgressCalculator::sample_figures(Figures& figures, const std::string& id, Weights weights, double now) {
  Estimate estimate;
  {
    std::lock_guard guard(figures.mutex);
    estimate = estimate_locked(figures, id, weights, now);
    figures.time_remaining = estimate.seconds;
    // Runs after every round, even one without an estimate, so the next round sees just its own
    // bytes and time.
    restart_sampler_locked(figures, now);
  }
  // Lines are formatted under the mutex but logged after it is released.
  if (estimate.info_line) QLOG_INFO("{}", *estimate.info_line);
  if (estimate.debug_line) QLOG_DEBUG("{}", *estimate.debug_line);
}

SyncProgressCalculator::Estimate SyncProgressCalculator::estimate_locked(Figures& f, const std::string& id,
                                                                         Weights weights, double now) {
  Estimate estimate;
  const double duration = now - f.last_sample_time;
  // The smoothed speed survives, so the next transfer starts from it.
  if (f.bytes_remaining == 0) {
    estimate.seconds = 0;
    return estimate;
  }
  if (f.incremental_progress == 0) {
    if (f.weighted_speed == 0) return estimate;  // no speed measured yet: still calculating
    ++f.no_progress_count;
    // With a threshold of 15 the 16th silent round in a row resets the speed. Until then a silent
    // round counts as speed 0 below, so the estimate grows gradually. After the reset, the
    // zero-speed check above returns until bytes arrive.
    if (f.no_progress_count > weights.zero_feedback_threshold) {
      estimate.info_line = fmt::format(
          "id-{}: Did not receive transmission progress feedback for {} consequent rounds, reset weighted speed", id,
          weights.zero_feedback_threshold);
      f.weighted_speed = 0;
      return estimate;
    }
  } else {
    f.no_progress_count = 0;
  }
  if (duration <= 0) {
    // No time has passed since the last sample: nothing to measure a speed over.
    estimate.seconds = f.time_remaining;
    return estimate;
  }
  const double current_speed = static_cast<double>(f.incremental_progress) / duration;
  // The first measurement is taken as it is; later ones are blended. With alpha 0.75, an old speed
  // of 1000 and a current one of 2000 give 1250, so 5000 bytes left make 4 seconds.
  f.weighted_speed =
      f.weighted_speed == 0 ? current_speed : weights.alpha * f.weighted_speed + (1 - weights.alpha) * current_speed;
  f.last_sample_time = now;
  // Guards the division: an alpha of 0 and a silent round would give speed 0.
  if (f.weighted_speed <= 0) return estimate;
  estimate.seconds = static_cast<std::int64_t>(std::ceil(static_cast<double>(f.bytes_remaining) / f.weighted_speed));
  estimate.debug_line =
      fmt::format("id-{}: Progress: {}b in {:.1f}s, Remaining: {}s, {}b, bytes/sec {:.1f}, weighted {:.1f}", id,
                  f.incremental_progress, duration, *estimate.seconds, f.bytes_remaining, current_speed,
                  f.weighted_speed);
  return estimate;
}

// Both fields restart together, so the bytes and the duration cover the same span.
void SyncProgressCalculator::restart_sampler_locked(Figures& figures, double now) {
  figures.incremental_progress = 0;
  figures.last_sample_time = now;
}

std::optional<std::int64_t> SyncProgressCalculator::time_remaining() const {
  std::lock_guard guard(figures_->mutex);
  return figures_->time_remaining;
}

std::int64_t SyncProgressCalculator::bytes_remaining() const {
  std::lock_guard guard(figures_->mutex);
  return figures_->bytes_remaining;
}

std::size_t SyncProgressCalculator::tracked_items() const {
  std::lock_guard guard(figures_->mutex);
  // Several events for one item count once, while each unnamed entry counts by itself: "a", "a"
  // and an unnamed one give 2. The views point into the map, so the lock must last until the count
  // is done.
  std::set<std::string_view> items;
  std::size_t unnamed = 0;
  for (const auto& [seq_no, transfer] : figures_->transfers_by_event) {
    if (transfer.item.empty()) {
      ++unnamed;
    } else {
      items.insert(transfer.item);
    }
  }
  return items.size() + unnamed;
}

double SyncProgressCalculator::weighted_speed() const {
  std::lock_guard guard(figures_->mutex);
  return figures_->weighted_speed;
}

}  // namespace quarn
