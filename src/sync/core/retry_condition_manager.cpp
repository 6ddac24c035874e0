/*
 * Parks failed sync events and later sends them back to their queue. A state change arrives in
 * Core, which picks an evaluator by condition; the evaluator works out a delay and pushes the
 * event on a heap ordered by due time, or on a list of used-up events. The poll thread takes out
 * what is ready and hands it, through one callback in Core, to the queue of the event's source
 * side. Posting threads and the poll thread share the heap and the list, each under its own mutex.
 */
#include "sync/core/retry_condition_manager.h"

#include <mutex>
#include <utility>

#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/sync_event_queue.h"
#include "sync/core/sync_thread.h"

namespace quarn {

namespace {
constexpr std::string_view kSubscriber = "RetryConditionManager";
constexpr std::string_view kWaitTime = "wait_time";
constexpr std::string_view kBackoff = "backoff";

// Null means no details or no such name. The result points into the record's map, so it is usable
// only while the event or another owner still holds that record.
const RetryConditionDetail* find_detail(const SyncEvent& sync_event, std::string_view name) {
  const auto details = sync_event.retry_condition_details();
  if (!details) return nullptr;
  const auto& map = details->condition_details();
  const auto found = map.find(std::string(name));
  return found == map.end() ? nullptr : &found->second;
}
}  // namespace

// ---- TimedConditionEvaluator

TimedConditionEvaluator::TimedConditionEvaluator(RetrySyncEventCallback retry_sync_event_callback,
                                                 RetryClock monotonic_now)
    : ConditionEvaluator(std::move(retry_sync_event_callback)), monotonic_now_(std::move(monotonic_now)) {
  if (!monotonic_now_) monotonic_now_ = [] { return monotonic_counter(); };
}

void TimedConditionEvaluator::retry_sync_event_after_time(const std::shared_ptr<SyncEvent>& sync_event,
                                                          double wait_time) {
  QLOG_INFO("Waiting {} seconds to retry sync event {}", wait_time, *sync_event);
  // With the clock at 100 and a wait of 30 the event is due at 130. The full wait joins the
  // event's total now, so an earlier release does not reduce it.
  const double due_time = monotonic_now_() + wait_time;
  sync_event->set_retry_wait_time_total(sync_event->retry_wait_time_total() + wait_time);
  std::lock_guard guard(mutex_);
  // Drawing the number inside the lock keeps numbering and insertion in step, so events with equal
  // due times leave in the order they were scheduled.
  entries_.push(Entry{due_time, sequence_ids_.get_next_sequence_id(), sync_event});
}

void TimedConditionEvaluator::check_pending_sync_event_conditions() {
  for (;;) {
    // The entry is popped under the mutex but released after it. A posting thread takes this mutex
    // while holding the queue lock, so calling the queue with the mutex held could deadlock.
    std::shared_ptr<SyncEvent> due;
    {
      std::lock_guard guard(mutex_);
      if (entries_.empty()) return;
      QLOG_DEBUG("{} retry events exist", entries_.size());
      // The top is due earliest, so if it must wait, all must. With entries due at 130 and 135 and
      // the clock at 131, the first goes and the second ends the loop.
      if (monotonic_now_() < entries_.top().due_time) return;
      due = entries_.top().sync_event;
      entries_.pop();
    }
    QLOG_INFO("Wait time on sync event {} satisfied", *due);
    retry(due, SyncEventState(SyncEventState::UNPROCESSED));
  }
}

std::size_t TimedConditionEvaluator::waiting_count() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::vector<TimedConditionEvaluator::Entry> TimedConditionEvaluator::take_all_entries() {
  std::vector<Entry> taken;
  std::lock_guard guard(mutex_);
  while (!entries_.empty()) {
    taken.push_back(entries_.top());
    entries_.pop();
  }
  return taken;
}

// Merges with whatever was scheduled since the entries were taken; the old sequence numbers keep
// them ahead of newer entries with the same due time.
void TimedConditionEvaluator::put_back(std::vector<Entry> entries) {
  std::lock_guard guard(mutex_);
  for (auto& entry : entries) entries_.push(std::move(entry));
}

// ---- WaitTimeConditionEvaluator

void WaitTimeConditionEvaluator::monitor_sync_event_condition(const std::shared_ptr<SyncEvent>& sync_event) {
  const RetryConditionDetail* detail = find_detail(*sync_event, kWaitTime);
  quarn_assert(detail != nullptr && std::holds_alternative<double>(*detail), "Retry condition missing wait_time in seconds");
  retry_sync_event_after_time(sync_event, std::get<double>(*detail));
}

// ---- RateLimitConditionEvaluator

void RateLimitConditionEvaluator::monitor_sync_event_condition(const std::shared_ptr<SyncEvent>& sync_event) {
  const RetryConditionDetail* detail = find_detail(*sync_event, kBackoff);
  quarn_assert(detail != nullptr && std::holds_alternative<std::shared_ptr<Backoff>>(*detail) &&
                   std::get<std::shared_ptr<Backoff>>(*detail) != nullptr,
               "Retry condition missing backoff");
  // The record is const but its back-off is not: next() advances the shared object, so a later
  // retry with it continues from there.
  Backoff& backoff = *std::get<std::shared_ptr<Backoff>>(*detail);
  const std::optional<double> delay = backoff.next();
  if (!delay) {
    QLOG_INFO("Backoff limit exceeded ({}) for sync event {}", backoff.to_string(), *sync_event);
    // The failure keeps the reason and side the event waited with, so the problem list can say why.
    const SyncEventState waiting = sync_event->event_state();
    SyncEventState failed(SyncEventState::FAILED);
    if (waiting.carries_reason())
      failed = SyncEventState::initialize_with_reason_and_failure_fs_name(failed, waiting.reason(),
                                                                          waiting.failure_fs_name());
    // This runs inside the queue lock and a notification delivery, so failing the event here would
    // re-enter the queue. The next poll does it instead.
    std::lock_guard guard(exhausted_mutex_);
    exhausted_.push_back(Exhausted{sync_event, std::move(failed)});
    return;
  }
  retry_sync_event_after_time(sync_event, *delay);
}

void RateLimitConditionEvaluator::check_pending_sync_event_conditions() {
  for (;;) {
    Exhausted next{nullptr, SyncEventState()};
    {
      std::lock_guard guard(exhausted_mutex_);
      // Leaves the loop, not the method, because the timed entries still have to be checked.
      if (exhausted_.empty()) break;
      next = std::move(exhausted_.front());
      exhausted_.pop_front();
    }
    retry(next.sync_event, next.failed_state);
  }
  TimedConditionEvaluator::check_pending_sync_event_conditions();
}

std::size_t RateLimitConditionEvaluator::exhausted_count() const {
  std::lock_guard guard(exhausted_mutex_);
  return exhausted_.size();
}

// ---- RateLimitUnlessCertainConditionEvaluator

RateLimitUnlessCertainConditionEvaluator::RateLimitUnlessCertainConditionEvaluator(
    RetrySyncEventCallback retry_sync_event_callback, RetryClock monotonic_now, Condition condition)
    : RateLimitConditionEvaluator(std::move(retry_sync_event_callback), std::move(monotonic_now)),
      condition_(std::move(condition)) {}

void RateLimitUnlessCertainConditionEvaluator::check_pending_sync_event_conditions() {
  RateLimitConditionEvaluator::check_pending_sync_event_conditions();
  retry_sync_events_if_the_given_condition_is_met();
}

void RateLimitUnlessCertainConditionEvaluator::retry_sync_events_if_the_given_condition_is_met() {
  std::vector<Entry> kept;
  // The entries leave the heap first, so condition and release run without the mutex. The
  // condition is asked anew for each event, as one release may give its queue work and keep the
  // other side's events waiting.
  for (auto& entry : take_all_entries()) {
    if (condition_(*entry.sync_event))
      retry(entry.sync_event, SyncEventState(SyncEventState::UNPROCESSED));
    else
      kept.push_back(std::move(entry));
  }
  // Due times are unchanged, so a wait is not restarted: an entry due at 130 and put back at 110
  // is still due at 130.
  put_back(std::move(kept));
}

// ---- RetryConditionManager

// What the subscription and the poll thread share; they hold it by shared_ptr, so a delivery that
// is still running while the manager goes finds it alive.
struct RetryConditionManager::Core {
  Core(SyncEventQueues queues, FSMonitors monitors, Seconds poll, RetryClock clock)
      : sync_event_queues(std::move(queues)), fs_monitors(std::move(monitors)), poll_wait_time(poll) {
    // The callbacks capture this, so a Core must stay at one address; it owns the evaluators, so
    // they do not outlive it.
    auto callback = [this](const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& state) {
      retry_sync_event_callback(sync_event, state);
    };
    wait_time = std::make_unique<WaitTimeConditionEvaluator>(callback, clock);
    rate_limit = std::make_unique<RateLimitConditionEvaluator>(callback, clock);
    rate_limit_unless_idle = std::make_unique<RateLimitUnlessCertainConditionEvaluator>(
        callback, clock, [this](const SyncEvent& sync_event) { return is_opposite_side_idle(sync_event); });
    for (ConditionEvaluator* each : {static_cast<ConditionEvaluator*>(wait_time.get()),
                                     static_cast<ConditionEvaluator*>(rate_limit.get()),
                                     static_cast<ConditionEvaluator*>(rate_limit_unless_idle.get())})
      if (each->is_poll_driven()) poll_driven.push_back(each);
  }

  // IMMEDIATE and QUOTA get null, as does unknown text; both callers assert on it.
  ConditionEvaluator* evaluator_for(std::string_view condition) {
    if (condition == RetryCondition::WAIT_TIME) return wait_time.get();
    if (condition == RetryCondition::RATE_LIMIT) return rate_limit.get();
    if (condition == RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE) return rate_limit_unless_idle.get();
    return nullptr;
  }

  void monitor_sync_event_for_retry(const SyncEventStateChangedNotification& notification) {
    // State changes caused by the manager's own releases, to UNPROCESSED or FAILED, arrive here
    // too and end at this check.
    if (!notification.new_event_state().is(SyncEventState::UNPROCESSED_FOR_RETRY)) return;
    const auto& sync_event = notification.sync_event();
    const auto details = sync_event->retry_condition_details();
    quarn_assert(details != nullptr, "An event waiting for a retry needs its retry condition details");
    ConditionEvaluator* evaluator = evaluator_for(details->retry_condition());
    quarn_assert(evaluator != nullptr, "No evaluator serves the retry condition {}", details->retry_condition());
    evaluator->monitor_sync_event_condition(sync_event);
  }

  void retry_sync_event_callback(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& state) {
    // The event returns to the side it came from. A state with a reason is split for the queue,
    // for example into plain FAILED, the reason and the failing side.
    const auto& queue = sync_event_queues[sync_event->source_fs_adapter_id()];
    // The event may have left its wait since it was scheduled (failed, discarded or collapsed):
    // the queue moves it only while it still waits.
    if (state.carries_reason())
      queue->release_for_retry(sync_event, SyncEventState(state.plain()), state.reason(), state.failure_fs_name());
    else
      queue->release_for_retry(sync_event, state);
  }

  bool is_opposite_side_idle(const SyncEvent& sync_event) const {
    const std::string& source = sync_event.source_fs_adapter_id();
    if (fs_monitors.opposite_value(source)->has_work()) return false;
    if (sync_event_queues.opposite_value(source)->has_work()) return false;
    return true;
  }

  void check_pending() {
    for (ConditionEvaluator* each : poll_driven) {
      // Checked between evaluators, so a stop waits for the evaluator in progress, not for the
      // whole pass.
      if (stop.is_set()) return;
      each->check_pending_sync_event_conditions();
    }
  }

  // The wait yields true once stop is set and false on timeout. So the first pass comes one period
  // after the start, a stop cuts the period short, and an event can leave about a period after its
  // due time.
  void run() {
    QLOG_INFO("RetryConditionManager thread starting up.");
    while (!stop.wait(poll_wait_time)) check_pending();
    QLOG_INFO("RetryConditionManager thread shutting down.");
  }

  const SyncEventQueues sync_event_queues;
  const FSMonitors fs_monitors;
  const Seconds poll_wait_time;
  std::unique_ptr<WaitTimeConditionEvaluator> wait_time;
  std::unique_ptr<RateLimitConditionEvaluator> rate_limit;
  std::unique_ptr<RateLimitUnlessCertainConditionEvaluator> rate_limit_unless_idle;
  std::vector<ConditionEvaluator*> poll_driven;
  Event stop;
};

RetryConditionManager::RetryConditionManager(SyncEventQueues sync_event_queues, FSMonitors fs_monitors,
                                             Seconds poll_wait_time, Options options)
    : SyncControlFSM("RetryConditionManager"),
      core_(std::make_shared<Core>(std::move(sync_event_queues), std::move(fs_monitors), poll_wait_time,
                                   std::move(options.monotonic_now))) {
  // A weak pointer, so the subscription does not keep Core alive; locking it does so for the
  // length of one delivery.
  std::weak_ptr<Core> weak = core_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncEventStateChangedNotification>(
      kSubscriber, [weak](const SyncEventStateChangedNotification& notification) {
        if (auto core = weak.lock()) core->monitor_sync_event_for_retry(notification);
      });
}

RetryConditionManager::~RetryConditionManager() {
  // Unsubscribing comes first, so no further events are handed in while the thread winds down.
  NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  core_->stop.set();
  if (thread_) thread_->join();  // an ended thread is joined too, so none is left unjoined
}

bool RetryConditionManager::is_opposite_side_idle(const SyncEvent& sync_event) const {
  return core_->is_opposite_side_idle(sync_event);
}

// Runs a pass on the caller's thread, possibly alongside the poll thread; entries are taken out
// under a mutex, so just one of the two releases each.
void RetryConditionManager::check_pending_sync_event_conditions() { core_->check_pending(); }

ConditionEvaluator& RetryConditionManager::evaluator(std::string_view retry_condition) {
  ConditionEvaluator* found = core_->evaluator_for(retry_condition);
  quarn_assert(found != nullptr, "No evaluator serves the retry condition {}", retry_condition);
  return *found;
}

void RetryConditionManager::on_start(const SyncControlFlags& /*control_flags*/) {
  auto core = core_;
  thread_ = std::make_shared<SyncThread>([core] { core->run(); }, "RetryConditionManager");
  thread_->start();
}

void RetryConditionManager::on_stop(const SyncControlFlags& /*control_flags*/) {
  // Must precede the join, since run() loops until this is set. The subscription stays until
  // destruction, so events can still be scheduled after a stop.
  core_->stop.set();
  if (thread_) thread_->join();  // an ended thread is joined too, so none is left unjoined
}

// Null until the first start. No lock guards thread_, so ask on the thread that starts and stops
// the manager.
bool RetryConditionManager::has_running_thread() const { return thread_ && thread_->is_alive(); }

}  // namespace quarn
