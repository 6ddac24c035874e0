// How a failed sync event waits for its retry. A result puts its event into UNPROCESSED_FOR_RETRY
// with `RetryConditionDetails`; the retry condition manager hears of it through
// `SyncEventStateChangedNotification`, hands the event to the evaluator of its condition, and on
// its own thread ("RetryConditionManager") polls the evaluators once per poll period. An evaluator
// whose condition is met sends the event back to its queue as UNPROCESSED; a rate-limited event
// whose back-off is used up goes back as FAILED, keeping the failure reason and failing side it
// waited with. IMMEDIATE retries never reach the manager (the queue makes them UNPROCESSED).
//
//   condition                                evaluator
//   WAIT_TIME                                WaitTimeConditionEvaluator ("wait_time" seconds)
//   RATE_LIMIT                               RateLimitConditionEvaluator (next delay of "backoff")
//   RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE  RateLimitUnlessCertainConditionEvaluator (released at
//                                            once when the other side's monitor and queue are idle)
//
// Due times use the monotonic clock (injected for tests). Nothing is persisted: waiting retries
// end with the process. The manager built by the engine assembly lives as long as the engine.
//
// Threads: the threads that post the state change (executors, the queue's own retry passes) call
// `monitor_sync_event_condition`, inside the queue lock and the notification center's lock; the
// poll thread releases events. Each evaluator's mutex (a leaf) guards its waiting entries and is
// held only to add or take entries: no lock of the manager or of an evaluator is held while an
// event is handed back to its queue (which takes the queue lock and posts again) or while the
// opposite side is asked whether it is idle.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/event.h"
#include "desktop_utils/pair_dict.h"
#include "desktop_utils/seconds.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_state.h"
#include "sync/core/sync_side_monitor.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"
#include "util/sequence_id_generator.h"

namespace quarn {

class SyncEventQueue;
class SyncThread;

// Monotonic seconds.
using RetryClock = std::function<double()>;

class ConditionEvaluator {
 public:
  using RetrySyncEventCallback = std::function<void(const std::shared_ptr<SyncEvent>&, const SyncEventState&)>;

  explicit ConditionEvaluator(RetrySyncEventCallback retry_sync_event_callback)
      : retry_sync_event_callback_(std::move(retry_sync_event_callback)) {}
  virtual ~ConditionEvaluator() = default;
  ConditionEvaluator(const ConditionEvaluator&) = delete;
  ConditionEvaluator& operator=(const ConditionEvaluator&) = delete;

  virtual bool is_poll_driven() const { return false; }
  // Starts watching one event (in UNPROCESSED_FOR_RETRY, with this evaluator's condition).
  virtual void monitor_sync_event_condition(const std::shared_ptr<SyncEvent>& sync_event) = 0;
  // Releases the events whose condition is met.
  virtual void check_pending_sync_event_conditions() = 0;

 protected:
  void retry(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& state) const {
    retry_sync_event_callback_(sync_event, state);
  }

 private:
  RetrySyncEventCallback retry_sync_event_callback_;
};

// Events waiting until a due time, released in the order of (due time, order of scheduling).
class TimedConditionEvaluator : public ConditionEvaluator {
 public:
  TimedConditionEvaluator(RetrySyncEventCallback retry_sync_event_callback, RetryClock monotonic_now);

  bool is_poll_driven() const override { return true; }
  void check_pending_sync_event_conditions() override;
  std::size_t waiting_count() const;

 protected:
  struct Entry {
    double due_time;
    std::int64_t sequence_number;
    std::shared_ptr<SyncEvent> sync_event;
  };

  // Logs, adds `wait_time` to the event's waited total and schedules it.
  void retry_sync_event_after_time(const std::shared_ptr<SyncEvent>& sync_event, double wait_time);
  // Every waiting entry, in release order; the evaluator is empty afterwards.
  std::vector<Entry> take_all_entries();
  // Puts entries back with their due times and sequence numbers.
  void put_back(std::vector<Entry> entries);

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due_time != b.due_time ? a.due_time > b.due_time : a.sequence_number > b.sequence_number;
    }
  };

  RetryClock monotonic_now_;
  SequenceIDGenerator sequence_ids_;
  mutable RankedMutex mutex_{LockLevel::leaf};  // guards entries_
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
};

class WaitTimeConditionEvaluator final : public TimedConditionEvaluator {
 public:
  using TimedConditionEvaluator::TimedConditionEvaluator;
  // Asserts "Retry condition missing wait_time in seconds" unless the details hold "wait_time".
  void monitor_sync_event_condition(const std::shared_ptr<SyncEvent>& sync_event) override;
};

class RateLimitConditionEvaluator : public TimedConditionEvaluator {
 public:
  using TimedConditionEvaluator::TimedConditionEvaluator;
  // Schedules after the next delay of the details' "backoff"; a used-up back-off puts the event on
  // the list that the next poll fails.
  void monitor_sync_event_condition(const std::shared_ptr<SyncEvent>& sync_event) override;
  // Fails the used-up events first (oldest first), then the timed release.
  void check_pending_sync_event_conditions() override;
  std::size_t exhausted_count() const;

 private:
  struct Exhausted {
    std::shared_ptr<SyncEvent> sync_event;
    SyncEventState failed_state;  // FAILED with the reason and side the event waited with
  };
  mutable RankedMutex exhausted_mutex_{LockLevel::leaf};  // guards exhausted_
  std::deque<Exhausted> exhausted_;
};

class RateLimitUnlessCertainConditionEvaluator final : public RateLimitConditionEvaluator {
 public:
  using Condition = std::function<bool(const SyncEvent&)>;
  RateLimitUnlessCertainConditionEvaluator(RetrySyncEventCallback retry_sync_event_callback, RetryClock monotonic_now,
                                           Condition condition);
  // The rate-limit pass, then every still-waiting event that meets the condition goes at once.
  void check_pending_sync_event_conditions() override;

 private:
  void retry_sync_events_if_the_given_condition_is_met();

  Condition condition_;
};

class RetryConditionManager final : public SyncControlFSM {
 public:
  using SyncEventQueues = PairDict<std::string, std::shared_ptr<SyncEventQueue>>;
  using FSMonitors = PairDict<std::string, std::shared_ptr<SyncSideMonitor>>;

  struct Options {
    RetryClock monotonic_now;  // none: the program's monotonic counter
  };

  // Subscribes, as "RetryConditionManager", to SyncEventStateChangedNotification.
  RetryConditionManager(SyncEventQueues sync_event_queues, FSMonitors fs_monitors, Seconds poll_wait_time,
                        Options options = {});
  ~RetryConditionManager() override;

  // False while the monitor or the queue of the side opposite to the event's source has work.
  bool is_opposite_side_idle(const SyncEvent& sync_event) const;
  // One poll: every evaluator in turn, unless the manager is stopping.
  void check_pending_sync_event_conditions();
  // The evaluator of a condition (WAIT_TIME, RATE_LIMIT, RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE).
  ConditionEvaluator& evaluator(std::string_view retry_condition);
  // Whether the poll thread runs (asked on the control thread).
  bool has_running_thread() const;

 protected:
  void on_start(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;

 private:
  struct Core;

  std::shared_ptr<Core> core_;
  Subscription subscription_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
