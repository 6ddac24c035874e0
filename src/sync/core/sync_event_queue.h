// One side's sync event queue: it holds that side's sync events from the moment the filter
// pipeline hands them over until they succeed or are discarded, and decides when each may run.
//
// - Putting an event links it to the earlier queued events it must wait for (its folder's CREATE,
//   the contents of a deleted folder, a location or native id being freed, earlier events on the
//   same item), moves it to UNPROCESSED (FAILED with DEPENDENCY_FAILED when a dependency failed),
//   hands it to the side's state store and collapses it with an earlier failed event on its item.
// - Hand-out gives an executor kind the first ready event in the order events became UNPROCESSED
//   (never two IN_PROCESS events on one item, never an event with a queued dependency), batching
//   ready recursive deletes.
// - A FAILED event collapses with a later event on its item (merge, discard the earlier one,
//   discard both) or fails its dependants with DEPENDENCY_FAILED. Failed events are retried when
//   the user asks (all), when a side comes back ONLINE (COMMUNICATION_ERROR), when the application
//   becomes COMPLETE (RETRY_AFTER, once the longest server wait has passed) and after a DELETE on
//   the other side succeeded (that item's). An event leaves only by success or by a collapse.
// - The queue posts whether it has work (`SyncEventQueueStateChangedNotification`), reports every
//   finished or failed event to the item status tracker, and counts events for telemetry.
//
// Ownership: made by `create` and shared; retry passes run on "RetryFailuresThread" worker threads
// that hold the queue weakly. At most one RETRY_AFTER timer is armed per queue: every COMPLETE
// recomputes its due time. Events are `std::shared_ptr<SyncEvent>`; the queue keeps them alive
// while they are queued.
//
// Threads: monitor threads (put), executors (hand-out and results), the retry condition manager,
// the retry passes and any thread that posts a notification the queue listens to.
// Locks: `queue_lock_`, recursive, at the sync event queue's level, guards everything the queue
// holds and the events' states, edges and marks; every public operation that reads or changes them
// takes it. A state update re-enters it on the same thread (dependants, collapses, discards).
// Notifications (state changes, work state) are posted while it is held: their handlers must not
// wait for a thread that needs it. The queue's own notification handlers never take it; they start
// a retry pass. A reader queue's mutexes may be held when it is taken, never taken while it is held,
// except a reader queue's read condition, which the reader hook takes to wake a reader; under that
// condition a reader only asks `has_events_of_type_to_execute`, which never waits for the lock.
// A caller that must hold the queue lock across a lock of its own (the cloud monitor's store
// cleaning: queue lock, then store lock) takes it with `acquire_queue_lock` first.
// `idle_mutex_` and the timer's mutex are leaves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "desktop_utils/enum.h"
#include "desktop_utils/seconds.h"
#include "sync/core/retry_condition_details.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue_contract.h"
#include "sync/core/sync_event_queue_performance_tracker.h"
#include "util/lock_rank.h"
#include "util/notification.h"
#include "util/notification_center.h"

namespace quarn {

class ItemStatusTracker;

// What ends a failed event's wait.
struct FailedSyncEventRetryReason {
  QUARN_ENUM_MEMBERS(std::string_view, CUSTOMER_INITIATED, AUTO_RETRY_AFTER_FAILURES, AUTO_COMMUNICATION_FAILURES,
                     AUTO_RETRY_AFTER_ITEM_CHANGE)
};

// What a failed event and a later event on the same item become.
struct CollapseAction {
  QUARN_ENUM_MEMBERS(std::string_view, NONE, MERGE, DISCARD_ORIGINAL, DISCARD_BOTH)

  // By the type of the earlier (failed) event and the type of the later one; NONE where the table
  // has no entry.
  static std::string_view for_types(std::string_view earlier_type, std::string_view later_type);
};

// Whether a new event of `new_type` waits for an earlier event of `earlier_type` on the same item.
bool depends_on_same_item_event(std::string_view new_type, std::string_view earlier_type);

// Posted when a queue turns idle (`is_empty` true) or gets work again (false).
class SyncEventQueueStateChangedNotification final : public NotificationType<SyncEventQueueStateChangedNotification> {
 public:
  static constexpr std::string_view class_name = "SyncEventQueueStateChangedNotification";

  SyncEventQueueStateChangedNotification(std::string fs_adapter_id, bool is_empty)
      : fs_adapter_id_(std::move(fs_adapter_id)), is_empty_(is_empty) {}

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  bool is_empty() const { return is_empty_; }

  auto fields() const { return std::tie(fs_adapter_id_, is_empty_); }
  // "{}(fs_adapter_id {}, is_empty {})" with the base text first.
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  bool is_empty_;
};

class SyncEventQueue : public SyncEventQueueContract, public std::enable_shared_from_this<SyncEventQueue> {
  struct Passkey {};

 public:
  using ReaderHook = std::function<void(std::string_view sync_event_executor_type)>;
  using AddSyncEvent = std::function<void(const std::shared_ptr<SyncEvent>&)>;
  using TimerLock = std::unique_lock<RankedMutex>;
  // Waits on `condition` for at most the span (it may return early); tests inject one that follows
  // their clock.
  using TimerWait = std::function<void(TimerLock& lock, std::condition_variable_any& condition, Seconds span)>;
  // Runs a retry pass on a new worker thread ("RetryFailuresThread").
  using WorkerStarter = std::function<void(std::function<void()> work)>;

  struct Options {
    std::shared_ptr<StateStore> state_store;        // none: a NoOpStateStore
    ItemStatusTracker* item_status_tracker = nullptr;  // none: the shared tracker, looked up on first use
    std::function<UtcTime()> utc_now;                 // none: the system clock
    std::function<double()> monotonic_now;            // none: the program's monotonic counter
    TimerWait timer_wait;                             // none: a wait on the condition
    WorkerStarter start_worker;                       // none: a new SyncThread per pass
    std::optional<Seconds> thread_wait_timeout;       // none: setting client.thread_wait_timeout
  };

  // Subscribes, as "SyncEventQueue", to ProblemFilesRetryAllNotification,
  // CommunicationStatusChangedNotification and SyncAppStatusNotification, and marks every event
  // state as an identifier for remote logging (group: the upper-cased adapter name).
  static std::shared_ptr<SyncEventQueue> create(std::string adapter_id, Options options);
  static std::shared_ptr<SyncEventQueue> create(std::string adapter_id);
  SyncEventQueue(Passkey, std::string adapter_id, Options options);
  ~SyncEventQueue() override;
  SyncEventQueue(const SyncEventQueue&) = delete;
  SyncEventQueue& operator=(const SyncEventQueue&) = delete;

  const std::string& adapter_id() const { return adapter_id_; }

  // Queues an event of this queue's side (assertion "events must come from our adapter"). A
  // restored event (from the state store at start-up) is not stored again.
  void put_sync_event(const std::shared_ptr<SyncEvent>& sync_event, bool is_restored_event = false);
  // The pipeline's entry: `put_sync_event`, unless the execution controller replaced it.
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override;
  // Replaces the pipeline's entry (the execution controller routes events through its reader queues).
  void set_add_sync_event(AddSyncEvent add_sync_event);

  // Moves an event to a new state. With a failure reason the state carries it and the failing
  // side's name, and the event keeps `error_info`. UNPROCESSED_FOR_RETRY needs retry details, which
  // the event takes unless it is still rate limiting under the same condition; IMMEDIATE makes it
  // UNPROCESSED at once. A FAILED event collapses with a later one or fails its dependants.
  void update_sync_event(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& event_state,
                         std::shared_ptr<const RetryConditionDetails> retry_condition_details = nullptr,
                         std::optional<std::string_view> failure_reason = std::nullopt,
                         std::optional<std::string> failure_source_fs_name = std::nullopt,
                         std::optional<ErrorInfo> error_info = std::nullopt);

  // The retry path's update: moves an event still waiting for its retry (UNPROCESSED_FOR_RETRY) to
  // `event_state` (with the failure reason and side, as `update_sync_event`). An event that has
  // stopped waiting since (failed, discarded, collapsed or run) is left as it is; whether it moved.
  bool release_for_retry(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& event_state,
                         std::optional<std::string_view> failure_reason = std::nullopt,
                         std::optional<std::string> failure_source_fs_name = std::nullopt);

  // The next ready events for the executor kind, already IN_PROCESS: one event, or every ready
  // recursive delete when the first is one. Empty when nothing is ready.
  SyncEvents get_executable_sync_events(std::string_view sync_event_executor_type);
  // Whether `get_executable_sync_events` would give something now. Never waits for the queue lock:
  // while another thread holds it the answer is true.
  bool has_events_of_type_to_execute(std::string_view sync_event_executor_type);
  // Whether the event is UNPROCESSED without a dependency (a reader may take it now).
  bool is_executable(const SyncEvent& sync_event);

  // Retries the failed events on the item, on a worker thread (called after a DELETE of the item
  // succeeded on this side; never waits for the queue lock).
  void retry_failed_sync_events(const ItemID& item_id);
  // The same for the failed events on any of the items, in one pass in sequence-number order (an
  // event that waited for an earlier one of them finds it retried, not failed).
  void retry_failed_sync_events(std::set<ItemID> item_ids);

  // The item ids with an event in the queue, FAILED ones included.
  std::set<ItemID> items_with_pending_sync_events();
  // The first queued event (by sequence number) whose new location lies in the folder
  // `parent_item_id` and for which `matches` holds, or none. `matches` runs under the queue lock,
  // where no event leaves or enters IN_PROCESS: it may read the fields of an event that is not
  // IN_PROCESS, and must neither call the queue nor take another lock.
  std::shared_ptr<SyncEvent> find_event_in_folder(const ItemID& parent_item_id,
                                                  const std::function<bool(const SyncEvent&)>& matches);

  // Waits until the queue is idle or the timeout passes (none: client.thread_wait_timeout, read
  // at construction); whether it is idle.
  bool wait_on_no_remaining_work(std::optional<Seconds> timeout = std::nullopt);
  // While an event is UNPROCESSED, UNPROCESSED_FOR_RETRY or IN_PROCESS (FAILED events are no work).
  bool has_work() const override { return !idle_.load(); }

  // Called with an executor kind when an event of that kind became ready because its last
  // dependency left the queue. Does nothing until the execution controller sets it.
  void set_reader_hook(ReaderHook reader_hook);

  // The queue lock, for a caller that must take a lock of its own inside it (queue lock first).
  std::unique_lock<RankedRecursiveMutex> acquire_queue_lock() { return std::unique_lock(queue_lock_); }

  // Diagnostic state: copies of the state lists, in the order events entered them.
  SyncEvents events_in_state(std::string_view plain_state);
  // Every queued event, by sequence number.
  SyncEvents queued_events();
  // What disagrees among the queue's own records (look-up maps, state lists, ready lists, items in
  // process) and the queued events' states and edges; empty when they agree. For diagnostics.
  std::vector<std::string> consistency_problems();

  // "SyncEventQueue-" and the upper-cased adapter name.
  std::string to_string() const;

 private:
  struct Entry;
  struct Timer;
  using EventSet = std::set<SyncEvent*, bool (*)(const SyncEvent*, const SyncEvent*)>;
  struct LocationHash {
    std::size_t operator()(const ItemLocation& location) const noexcept;
  };
  template <typename Key, typename Hash = std::hash<Key>>
  using Index = std::unordered_map<Key, EventSet, Hash>;
  using Lock = std::lock_guard<RankedRecursiveMutex>;

  void subscribe();
  void check_event(const std::shared_ptr<SyncEvent>& sync_event) const;

  // ---- Under the queue lock.
  // `avoid_cycles`: skip the events that already wait for this one (a merged event).
  void add_dependency_edges(SyncEvent& sync_event, bool avoid_cycles = false);
  // The state update: returns the state the event ended in.
  SyncEventState change_state(SyncEvent& sync_event, SyncEventState requested, bool ignore_dependencies = false,
                              bool state_store_holds_event = true);
  void update_locked(const std::shared_ptr<SyncEvent>& sync_event, SyncEventState requested,
                     const std::shared_ptr<const RetryConditionDetails>& retry_condition_details,
                     std::optional<std::string_view> failure_reason, std::optional<std::string> failure_source_fs_name,
                     std::optional<ErrorInfo> error_info);
  void enter(SyncEvent& sync_event);
  void leave(SyncEvent& sync_event, bool state_store_holds_event);
  void track_item_status(SyncEvent& sync_event, const SyncEventState& old_state, const SyncEventState& new_state);
  void handle_failed(SyncEvent& sync_event);
  // Collapses `sync_event` with the first later event of its item that it may collapse with.
  bool collapse_with_a_later_event(SyncEvent& sync_event);
  bool attempt_collapse(SyncEvent& earlier, SyncEvent& later);
  void discard(SyncEvent& sync_event, bool state_store_holds_event);
  // Removes every edge of the event and refreshes the readiness of its former dependants.
  void remove_all_edges(SyncEvent& sync_event);
  void refresh_ready(SyncEvent& sync_event);
  bool is_ready_locked(const SyncEvent& sync_event) const;
  void update_idle_state();
  SyncEvents events_on_item(const std::optional<ItemID>& item_id) const;
  ItemStatusTracker& item_status_tracker();

  // ---- Retry passes.
  void start_retry_pass(std::string_view reason, std::function<bool(const SyncEvent&)> matches);
  void run_retry_pass(std::string_view reason, const std::function<bool(const SyncEvent&)>& matches);
  // The longest remaining wait of the RETRY_AFTER failures in seconds, -1 without any.
  double remaining_retry_after_wait();
  void arm_retry_after_timer();
  static void run_retry_after_timer(std::weak_ptr<SyncEventQueue> queue, std::shared_ptr<Timer> timer);
  static void run_retry_after_timer_locked(const std::weak_ptr<SyncEventQueue>& queue, Timer& timer, TimerLock& lock);

  const std::string adapter_id_;
  const std::string group_;  // the upper-cased adapter name: the performance group
  Options options_;
  const Seconds thread_wait_timeout_;

  mutable RankedRecursiveMutex queue_lock_{LockLevel::sync_event_queue};
  // ---- Guarded by queue_lock_.
  std::unordered_map<const SyncEvent*, Entry> entries_;
  std::map<std::string_view, std::map<std::uint64_t, SyncEvent*>> events_by_state_;  // by order of entry
  std::uint64_t next_entry_order_ = 0;
  Index<ItemID> events_by_item_;
  Index<ItemID> events_by_dependency_parent_;
  Index<ItemLocation, LocationHash> events_by_freed_location_;
  Index<NativeID> events_by_freed_native_id_;
  // UNPROCESSED events without a dependency, per executor kind, by order of entry into UNPROCESSED.
  std::map<std::string_view, std::map<std::uint64_t, SyncEvent*>> ready_;
  std::unordered_map<ItemID, int> items_in_process_;
  SyncEventQueuePerformanceTracker performance_tracker_;
  ReaderHook reader_hook_;
  AddSyncEvent add_sync_event_;
  ItemStatusTracker* item_status_tracker_;

  std::atomic<bool> idle_{true};
  RankedMutex idle_mutex_{LockLevel::leaf};  // with idle_changed_: the waits for idleness
  std::condition_variable_any idle_changed_;

  std::shared_ptr<Timer> timer_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarn
