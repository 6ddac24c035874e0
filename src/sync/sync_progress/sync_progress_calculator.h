// The progress of one side in the current busy period: bytes still to transfer, a smoothed
// transfer speed sampled every `time_remaining.calculator.sampling_interval` seconds, and the time
// remaining estimated from both.
//
// Transfer events (FILE_STARTED, CHUNK_COMPLETED, FILE_COMPLETED) arrive on executor threads; the
// sampling runs on the calculator's own timer thread while calculating. `mutex_` (level leaf)
// guards every figure, so an update and a sample never interleave; nothing is called out while it
// is held. The timer thread shares the figures through a shared pointer, so a timer that outlives
// the calculator touches nothing freed.
//
// Time and the timer are injected (Options) so that tests drive the sampling themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/timing.h"
#include "util/lock_rank.h"

namespace quarn {

class SyncProgressCalculator {
 public:
  struct Options {
    // Seconds on a clock that does not jump; none: the monotonic clock.
    std::function<double()> clock;
    // Starts the repeating sampling; none: set_interval on an unnamed daemon SyncThread.
    std::function<IntervalTimer(double interval, std::function<void()> sample)> start_interval;
  };

  // The weights and intervals come from the configuration (sync_progress.weighted_average.alpha,
  // time_remaining.calculator.*).
  explicit SyncProgressCalculator(std::string id, Options options = {});
  ~SyncProgressCalculator();
  SyncProgressCalculator(const SyncProgressCalculator&) = delete;
  SyncProgressCalculator& operator=(const SyncProgressCalculator&) = delete;

  // Restarts the sampler and starts sampling every interval until stopped.
  void start_calculating();
  // Stops the sampling (joins the timer's thread only when asked); the figures stay.
  void stop_calculating(bool wait_until_done = false);
  // Back to no work: nothing remaining, time remaining 0, no speed.
  void clear_state();

  // Records a transfer event of the sync event `sync_event_seq_no` on the item `item` (a key that
  // names it; empty where the item is not known); ValueError "Unsupported file transfer event: {}"
  // for another type.
  void add_file_transfer_event(std::string_view file_transfer_event_type,
                               std::optional<std::int64_t> sync_event_seq_no, std::int64_t size,
                               const std::string& item = {});

  // The sampling routine: the time remaining becomes the estimate, and the sampler restarts.
  void sample();

  // Seconds, or none while the estimate is still being calculated.
  std::optional<std::int64_t> time_remaining() const;
  std::int64_t bytes_remaining() const;
  // The number of files in transfer: the items of the sync events being tracked, each item once
  // (a new file's creation and the edit that follows it are two events on one file); each event
  // on an item not known counts as one.
  std::size_t tracked_items() const;
  // Bytes per second; 0 when there is none yet.
  double weighted_speed() const;

  const std::string& id() const { return id_; }

 private:
  struct Figures {
    mutable RankedMutex mutex{LockLevel::leaf};
    std::int64_t bytes_remaining = 0;
    std::optional<std::int64_t> time_remaining = 0;
    double weighted_speed = 0;
    // The item of each tracked sync event and the bytes it has left.
    struct Transfer {
      std::string item;
      std::int64_t remaining = 0;
    };
    std::map<std::optional<std::int64_t>, Transfer> transfers_by_event;
    std::int64_t incremental_progress = 0;
    double last_sample_time = 0;
    int no_progress_count = 0;
  };

  struct Estimate {
    std::optional<std::int64_t> seconds;
    std::optional<std::string> info_line;   // logged once the lock is released
    std::optional<std::string> debug_line;
  };
  struct Weights {
    double alpha;
    double zero_feedback_threshold;
  };

  static void sample_figures(Figures& figures, const std::string& id, Weights weights, double now);
  static Estimate estimate_locked(Figures& figures, const std::string& id, Weights weights, double now);
  static void restart_sampler_locked(Figures& figures, double now);

  std::string id_;
  Weights weights_;
  double sampling_interval_;
  std::function<double()> clock_;
  std::function<IntervalTimer(double, std::function<void()>)> start_interval_;
  std::shared_ptr<Figures> figures_;
  std::optional<IntervalTimer> timer_;  // used by the thread that starts and stops the calculator
};

}  // namespace quarn
