/*
 * Holds one side's sync events from their arrival until they succeed or are discarded, and decides
 * which may run next. `put_sync_event` links an event to the queued ones it must wait for,
 * `get_executable_sync_events` hands out ready ones, and `update_sync_event` takes their outcome.
 * State changes go through `change_state`, which keeps the lists, look-up maps and ready marks in
 * step under the queue lock. An event that leaves releases its dependants; a failed one fails
 * them, unless it can be collapsed with a later event on the same item. Retry passes on worker
 * threads bring failed events back.
 */
#include "sync/core/sync_event_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "app/sync_app_notification.h"
#include "conf/configuration.h"
#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "log/performance_analytics.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_thread.h"
#include "sync/sync_performance_analytics.h"
#include "util/app_metric_sink.h"
#include "util/status_change_notifications.h"
#include "util/sync_app_status_notification.h"

namespace quarn {

namespace {

using S = SyncEventState;
using T = SyncEventType;
using A = CollapseAction;

constexpr double kDefaultThreadWaitTimeout = 5.0;
constexpr std::string_view kSubscriber = "SyncEventQueue";
constexpr auto kBelowDebug = static_cast<log::Level>(5);
// The states whose lists keep their events (SUCCEEDED and NONE keep nothing).
constexpr std::array<std::string_view, 4> kKeptStates = {S::UNPROCESSED, S::UNPROCESSED_FOR_RETRY, S::IN_PROCESS,
                                                          S::FAILED};
// The order gives the column numbers of both tables below: CREATE 0, EDIT 1, MOVE 2, DELETE 3,
// LOCK_CHANGE 4. A new or moved entry therefore means changing every row of both tables. A type
// that is not listed has no column, and the look-ups then answer NONE and false.
constexpr std::array<std::string_view, 5> kQueuedTypes = {T::CREATE, T::EDIT, T::MOVE, T::DELETE, T::LOCK_CHANGE};

// Oldest first. The address breaks a tie, because a set ordered by the number alone would take two
// events with equal numbers for one and drop the second.
bool by_seq_no(const SyncEvent* a, const SyncEvent* b) {
  return a->seq_no() != b->seq_no() ? a->seq_no() < b->seq_no() : a < b;
}

bool is_kept(std::string_view plain_state) {
  return std::find(kKeptStates.begin(), kKeptStates.end(), plain_state) != kKeptStates.end();
}

struct CollapseRow {
  std::string_view earlier;
  std::array<std::string_view, 5> by_later;  // in the order of kQueuedTypes
};
// Rows: the failed earlier event's type; columns: CREATE, EDIT, MOVE, DELETE, LOCK_CHANGE.
constexpr std::array<CollapseRow, 5> kCollapseTable = {{
    {T::CREATE, {A::NONE, A::MERGE, A::MERGE, A::DISCARD_BOTH, A::MERGE}},
    {T::EDIT, {A::NONE, A::MERGE, A::NONE, A::DISCARD_ORIGINAL, A::NONE}},
    {T::MOVE, {A::NONE, A::NONE, A::MERGE, A::MERGE, A::NONE}},
    {T::DELETE, {A::NONE, A::NONE, A::NONE, A::NONE, A::NONE}},
    {T::LOCK_CHANGE, {A::NONE, A::NONE, A::NONE, A::DISCARD_ORIGINAL, A::MERGE}},
}};

struct SameItemRow {
  std::string_view new_type;
  std::array<bool, 5> waits_for;  // in the order of kQueuedTypes
};
// Rows are the new event's type, columns the earlier event's. A new DELETE waits for an earlier
// EDIT (column 1, true), but a new EDIT does not wait for an earlier MOVE (column 2, false). A
// false does not let both run at once: the hand-out also skips an item that has an event in
// process.
constexpr std::array<SameItemRow, 5> kSameItemTable = {{
    {T::CREATE, {false, true, true, true, true}},
    {T::EDIT, {true, true, false, false, false}},
    {T::MOVE, {true, false, true, false, false}},
    {T::DELETE, {true, true, true, false, true}},
    {T::LOCK_CHANGE, {true, false, false, false, true}},
}};

std::optional<std::size_t> column_of(std::string_view type) {
  auto found = std::find(kQueuedTypes.begin(), kQueuedTypes.end(), type);
  if (found == kQueuedTypes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kQueuedTypes.begin());
}

// The setting in seconds; any exception while reading it gives the default of 5 seconds, so that a
// queue can be built without a usable configuration.
double thread_wait_timeout_setting() {
  try {
    return Configuration::get_shared_instance().get_double("client.thread_wait_timeout");
  } catch (...) {
    return kDefaultThreadWaitTimeout;
  }
}

// An empty side name means that no side is known; the status tracker is then given no name rather
// than an empty one.
std::optional<std::string> side_name_of(const SyncEventState& state) {
  if (state.failure_fs_name().empty()) return std::nullopt;
  return state.failure_fs_name();
}

}  // namespace

// The action for a later event on the item of an earlier one. For a CREATE followed by a DELETE
// the column is 3 and the CREATE row gives DISCARD_BOTH; for an EDIT followed by a DELETE it is
// DISCARD_ORIGINAL, which leaves the DELETE to run. `attempt_collapse` decides beforehand whether
// the earlier event may be collapsed at all.
std::string_view CollapseAction::for_types(std::string_view earlier_type, std::string_view later_type) {
  auto column = column_of(later_type);
  if (!column) return NONE;
  for (const CollapseRow& row : kCollapseTable) {
    if (row.earlier == earlier_type) return row.by_later[*column];
  }
  return NONE;
}

bool depends_on_same_item_event(std::string_view new_type, std::string_view earlier_type) {
  auto column = column_of(earlier_type);
  if (!column) return false;
  for (const SameItemRow& row : kSameItemTable) {
    if (row.new_type == new_type) return row.waits_for[*column];
  }
  return false;
}

std::string SyncEventQueueStateChangedNotification::to_string() const {
  return fmt::format("{}(fs_adapter_id {}, is_empty {})", Notification::to_string(), fs_adapter_id_,
                     is_empty_ ? "True" : "False");
}

// What the queue keeps of one queued event: its place in its state's list, the keys under which the
// look-up maps hold it (as they were when it entered), and whether it is ready.
struct SyncEventQueue::Entry {
  std::shared_ptr<SyncEvent> event;
  std::string_view listed_state;  // the kept state whose list holds it, or empty
  std::uint64_t order = 0;        // its key in that list (and in the ready list)
  std::optional<ItemID> item;
  // The old parent for an event with an old location, else the present parent. The delete of a
  // folder finds through it the events it has to wait for.
  std::optional<ItemID> dependency_parent;
  std::optional<ItemLocation> freed_location;
  std::optional<NativeID> freed_native_id;
  std::string_view executor_type;
  bool ready = false;
};

// The one RETRY_AFTER timer of a queue. `mutex` (a leaf) guards the fields; the timer's thread
// never holds it while it takes the queue lock.
struct SyncEventQueue::Timer {
  RankedMutex mutex{LockLevel::leaf};
  std::condition_variable_any wake;
  bool running = false;      // a timer thread is alive
  bool recompute = false;    // the application became COMPLETE: compute the due time anew
  std::optional<double> due;  // monotonic seconds
  // Set by the queue's destructor; the timer thread may outlive the queue and ends when it sees
  // this.
  bool disposed = false;
  std::function<double()> now;
  TimerWait wait;
};

// Text is hashed by content; a name without text counts as 1 when it is "not changed" and as 0
// otherwise, so that these two cases differ before they are mixed with the item's hash.
std::size_t SyncEventQueue::LocationHash::operator()(const ItemLocation& location) const noexcept {
  std::size_t seed = std::hash<std::optional<ItemID>>{}(location.first);
  std::size_t name = 0;
  if (const std::string* text = location.second.get()) {
    name = std::hash<std::string>{}(*text);
  } else if (location.second.is_not_changed()) {
    name = 1;
  }
  return seed ^ (name + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ---- Construction -----------------------------------------------------------------------------------

std::shared_ptr<SyncEventQueue> SyncEventQueue::create(std::string adapter_id, Options options) {
  auto queue = std::make_shared<SyncEventQueue>(Passkey{}, std::move(adapter_id), std::move(options));
  // Subscribing needs `weak_from_this`, which is empty until a `shared_ptr` owns the queue. It
  // therefore cannot move into the constructor.
  queue->subscribe();
  return queue;
}

std::shared_ptr<SyncEventQueue> SyncEventQueue::create(std::string adapter_id) {
  return create(std::move(adapter_id), Options{});
}

// Fills each option left empty with a working default, so that the other methods call the clocks,
// the store and the worker starter without testing them.
SyncEventQueue::SyncEventQueue(Passkey, std::string adapter_id, Options options)
    : adapter_id_(std::move(adapter_id)),
      group_(get_upper_adapter_name(adapter_id_)),
      options_(std::move(options)),
      thread_wait_timeout_(options_.thread_wait_timeout ? *options_.thread_wait_timeout
                                                        : Seconds(thread_wait_timeout_setting())),
      item_status_tracker_(options_.item_status_tracker),
      timer_(std::make_shared<Timer>()) {
  if (!options_.state_store) options_.state_store = std::make_shared<NoOpStateStore>(adapter_id_);
  if (!options_.utc_now) {
    options_.utc_now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  }
  if (!options_.monotonic_now) options_.monotonic_now = [] { return monotonic_counter(); };
  if (!options_.timer_wait) {
    options_.timer_wait = [](TimerLock& lock, std::condition_variable_any& condition, Seconds span) {
      condition.wait_for(lock, wait_span(span));
    };
  }
  if (!options_.start_worker) {
    options_.start_worker = [](std::function<void()> work) {
      SyncThread::invoke_function_on_worker_thread(std::move(work), "RetryFailuresThread");
    };
  }
  // The timer gets its own copies of the clock and the wait, since its thread may still use them
  // after the queue is gone.
  timer_->now = options_.monotonic_now;
  timer_->wait = options_.timer_wait;
  for (std::string_view state : kKeptStates) events_by_state_[state];
  // Both kinds get their ready list here, even if it stays empty: `get_executable_sync_events`
  // uses the result of its `find` without testing for the end.
  ready_[SyncEventExecutorType::COMMAND_SYNC_EVENTS];
  ready_[SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS];
  auto& analytics = PerformanceAnalytics::get_shared_instance();
  for (std::string_view state : enum_values<SyncEventState>()) {
    analytics.mark_event_for_remote_logging(state, group_, PerformanceGroups::SYNC_EVENT_QUEUE);
  }
}

// The handlers hold the queue weakly, so that a subscription neither keeps it alive nor touches it
// after its end. A retry asked for by the customer takes all failed events, a return to ONLINE
// those that failed with a communication error, and a COMPLETE sync status arms the retry-after
// timer.
void SyncEventQueue::subscribe() {
  auto& center = NotificationCenter::get_shared_instance();
  std::weak_ptr<SyncEventQueue> weak = weak_from_this();
  subscriptions_.push_back(center.subscribe<ProblemFilesRetryAllNotification>(
      kSubscriber, [weak](const ProblemFilesRetryAllNotification&) {
        if (auto queue = weak.lock()) {
          queue->start_retry_pass(FailedSyncEventRetryReason::CUSTOMER_INITIATED, [](const SyncEvent&) { return true; });
        }
      }));
  subscriptions_.push_back(center.subscribe<CommunicationStatusChangedNotification>(
      kSubscriber, [weak](const CommunicationStatusChangedNotification& n) {
        if (n.status() != CommunicationStatus::ONLINE) return;
        if (auto queue = weak.lock()) {
          queue->start_retry_pass(FailedSyncEventRetryReason::AUTO_COMMUNICATION_FAILURES, [](const SyncEvent& e) {
            return e.event_state().reason() == SyncFailureReason::COMMUNICATION_ERROR;
          });
        }
      }));
  subscriptions_.push_back(
      center.subscribe<SyncAppStatusNotification>(kSubscriber, [weak](const SyncAppStatusNotification& n) {
        if (n.current_status() != SyncAppStatusValue::COMPLETE) return;
        if (auto queue = weak.lock()) queue->arm_retry_after_timer();
      }));
}

SyncEventQueue::~SyncEventQueue() {
  auto& center = NotificationCenter::get_shared_instance();
  for (const Subscription& subscription : subscriptions_) {
    // An exception that left the destructor would end the process, so a failed unsubscribe is
    // swallowed and the remaining ones are still tried.
    try {
      center.unsubscribe(kSubscriber, subscription);
    } catch (...) {
    }
  }
  {
    // Under the timer's mutex, so that its thread either sees the mark before it waits or is woken
    // by the notification.
    std::lock_guard guard(timer_->mutex);
    timer_->disposed = true;
    timer_->wake.notify_all();
  }
  // Events still queued keep no edges to one another once the queue is gone.
  for (auto& [key, entry] : entries_) {
    entry.event->delete_all_dependency_edges();
    entry.event->delete_all_dependant_edges();
  }
}

std::string SyncEventQueue::to_string() const { return fmt::format("SyncEventQueue-{}", group_); }

// Guards the public entry points that take an event: it must not be null and must come from this
// queue's own side.
void SyncEventQueue::check_event(const std::shared_ptr<SyncEvent>& sync_event) const {
  quarn_assert(sync_event != nullptr, "A sync event is required");
  quarn_assert(sync_event->source_fs_adapter_id() == adapter_id_, "events must come from our adapter");
}

// Looks up the shared tracker on first use instead of at construction; a tracker given in the
// options is kept.
ItemStatusTracker& SyncEventQueue::item_status_tracker() {
  if (item_status_tracker_ == nullptr) item_status_tracker_ = &ItemStatusTracker::get_shared_instance();
  return *item_status_tracker_;
}

// The hook is later called from `leave` with the queue lock held, so it must not wait for a thread
// that needs this lock.
void SyncEventQueue::set_reader_hook(ReaderHook reader_hook) {
  Lock lock(queue_lock_);
  reader_hook_ = std::move(reader_hook);
}

void SyncEventQueue::set_add_sync_event(AddSyncEvent add_sync_event) {
  Lock lock(queue_lock_);
  add_sync_event_ = std::move(add_sync_event);
}

void SyncEventQueue::add_sync_event(std::shared_ptr<SyncEvent> sync_event) {
  AddSyncEvent entry;
  {
    Lock lock(queue_lock_);
    // The function is copied under the lock and called after its release, so that it can take the
    // queue lock itself, as `put_sync_event` does. Without such a function the event goes straight
    // into the queue.
    entry = add_sync_event_;
  }
  if (entry) {
    entry(sync_event);
  } else {
    put_sync_event(sync_event);
  }
}

// ---- Putting ----------------------------------------------------------------------------------------

void SyncEventQueue::put_sync_event(const std::shared_ptr<SyncEvent>& sync_event, bool is_restored_event) {
  check_event(sync_event);
  auto& analytics = PerformanceAnalytics::get_shared_instance();
  analytics.record_event(SyncEventQueueIdentifiers::SYNC_EVENT, 1, group_, PerformanceGroups::SYNC_EVENT_QUEUE);
  {
    Lock lock(queue_lock_);
    // The number of UNPROCESSED events is taken before this one joins them.
    performance_tracker_.start(sync_event->seq_no(),
                               static_cast<std::int64_t>(events_by_state_[S::UNPROCESSED].size()), options_.utc_now());
    // The edges come before the state change. The event is not yet in the look-up maps, so it
    // cannot find itself, and `change_state` can then see a failed dependency and compute the
    // ready mark from the full set of edges.
    add_dependency_edges(*sync_event);
    change_state(*sync_event, S(S::UNPROCESSED));
    // A restored event is not added to the store again. A new one is stored before the collapse
    // below, which replaces or removes stored events.
    if (!is_restored_event) options_.state_store->add_sync_event(*sync_event);
    // Example: a failed CREATE with number 1 is queued and an EDIT with number 2 arrives. The EDIT
    // waits for the CREATE, so `change_state` has just failed it with DEPENDENCY_FAILED; the
    // collapse then merges both into one event that can run.
    for (const auto& earlier : events_on_item(sync_event->source_item_id())) {
      if (earlier.get() == sync_event.get()) continue;
      // Events may have left the queue since the list was copied, and an event without an entry
      // must not be collapsed.
      if (!entries_.contains(earlier.get()) || !entries_.contains(sync_event.get())) continue;
      if (attempt_collapse(*earlier, *sync_event)) break;
    }
    update_idle_state();
    QLOG_DEBUG("Finished adding.  [{}]", sync_event->to_string());
  }
  analytics.record_event(sync_event->sync_event_type(), 1, group_, PerformanceGroups::SYNC_EVENT_QUEUE);
}

namespace {
// Whether `target` is among the events `from` waits for, directly or through others.
bool waits_for(const SyncEvent& from, const SyncEvent& target) {
  // A depth-first walk along the dependency edges. `seen` keeps an event that is reached by
  // several paths from being expanded twice, and would also end the walk if the edges held a
  // cycle.
  std::vector<std::shared_ptr<SyncEvent>> pending = from.dependency_sync_events();
  std::set<const SyncEvent*> seen;
  while (!pending.empty()) {
    std::shared_ptr<SyncEvent> next = std::move(pending.back());
    pending.pop_back();
    if (next.get() == &target) return true;
    if (!seen.insert(next.get()).second) continue;
    for (auto& dependency : next->dependency_sync_events()) pending.push_back(std::move(dependency));
  }
  return false;
}
}  // namespace

// Links the event to the queued events that must finish before it. Each look-up map answers one
// question, and an event found by several of them is passed to `add_dependency_edge` each time.
// The ready mark is not updated here, so the callers change the event's state afterwards.
void SyncEventQueue::add_dependency_edges(SyncEvent& sync_event, bool avoid_cycles) {
  auto add_all = [&](const EventSet* events, auto&& wanted) {
    if (events == nullptr) return;
    for (SyncEvent* other : *events) {
      if (!wanted(*other)) continue;
      // A merged event has taken over waiting events that may be older than it; it never waits for
      // one of them in turn, which would leave both waiting for ever.
      if (avoid_cycles && waits_for(*other, sync_event)) continue;
      sync_event.add_dependency_edge(*other);
    }
  };
  auto find = [](const auto& index, const auto& key) -> const EventSet* {
    auto found = index.find(key);
    return found == index.end() ? nullptr : &found->second;
  };
  // The parent being created.
  if (const auto& parent = sync_event.parent_item_id()) {
    // An item cannot be put into a folder that is still to be created, so it waits for the CREATE
    // of its parent.
    add_all(find(events_by_item_, *parent), [](const SyncEvent& other) { return other.is_create(); });
  }
  // A folder's delete waits for the deletes of its children and the moves out of it.
  if (sync_event.is_delete()) {
    if (auto item = sync_event.source_item_id()) {
      // Moves are held under their old parent, so this look-up finds the items on their way out of
      // the folder as well as those being deleted in it.
      add_all(find(events_by_dependency_parent_, *item),
              [](const SyncEvent& other) { return other.is_delete() || other.is_parent_change(); });
    }
  }
  // A location being freed.
  if (sync_event.occupies_new_location()) {
    // Example: one item is renamed away from the name "a" and another is then created as "a" in
    // the same folder. The CREATE waits until the rename has freed the name.
    add_all(find(events_by_freed_location_, sync_event.new_location()), [](const SyncEvent&) { return true; });
  }
  // Earlier events on the same item.
  if (auto item = sync_event.source_item_id()) {
    add_all(find(events_by_item_, *item), [&](const SyncEvent& other) {
      return depends_on_same_item_event(sync_event.sync_event_type(), other.sync_event_type());
    });
  }
  // A native id being freed.
  if (sync_event.does_target_new_native_id()) {
    if (auto native_id = native_id_of(*sync_event.new_source_item_state())) {
      // The new event targets a native id that a queued event still has to give up, so it waits
      // for that event.
      add_all(find(events_by_freed_native_id_, *native_id), [](const SyncEvent&) { return true; });
    }
  }
}

// ---- The state update -------------------------------------------------------------------------------

SyncEventState SyncEventQueue::change_state(SyncEvent& sync_event, SyncEventState requested, bool ignore_dependencies,
                                            bool state_store_holds_event) {
  // The one place where an event moves between states; the caller holds the queue lock. It returns
  // the state reached, which can differ from the one requested.
  SyncEventState current = sync_event.event_state();
  if (requested.to_string() == current.to_string()) {
    QLOG_DEBUG("Sync event ESN={} is already in {} state.", sync_event.seq_no(), current);
    return current;
  }
  if (requested.is(S::UNPROCESSED) && !ignore_dependencies) {
    if (auto failed = sync_event.find_state_of_any_failed_dependency()) {
      // An event with a failed dependency cannot wait as UNPROCESSED, since nothing would start
      // it. It first enters UNPROCESSED with the dependency check switched off, which also gives a
      // new event its entry, and then goes on to FAILED with the side name of the failed
      // dependency.
      change_state(sync_event, S(S::UNPROCESSED), true, state_store_holds_event);
      requested = S::initialize_with_reason_and_failure_fs_name(S(S::FAILED), SyncFailureReason::DEPENDENCY_FAILED,
                                                                failed->failure_fs_name());
      current = sync_event.event_state();
    }
  }
  // Checked before the lists change, so that a refused change leaves the queue as it was.
  quarn_assert(current.allows_transition_to(requested), "Invalid event state transition from {} to {}.", current,
               requested);

  if (current.is(S::NONE)) enter(sync_event);
  // An event in a state other than NONE must already have an entry; `at` throws if it has none.
  Entry& entry = entries_.at(&sync_event);
  if (!entry.listed_state.empty()) {
    // The ready mark goes first: both lists use `entry.order` as their key, and the order is
    // replaced below.
    if (entry.ready) {
      ready_[entry.executor_type].erase(entry.order);
      entry.ready = false;
    }
    events_by_state_[entry.listed_state].erase(entry.order);
    if (entry.listed_state == S::IN_PROCESS && entry.item) {
      // The count is erased at zero, because the hand-out only asks whether the item is present in
      // the map.
      if (--items_in_process_[*entry.item] == 0) items_in_process_.erase(*entry.item);
    }
    entry.listed_state = {};
  }
  if (is_kept(requested.plain())) {
    entry.listed_state = requested.plain();  // the member's static text
    // A new order number puts the event at the end of its list. Suppose two UNPROCESSED events
    // have the orders 7 and 8: if the first is run and has to be retried, it gets 9 in process and
    // 10 on its return, and now stands behind the second.
    entry.order = next_entry_order_++;
    events_by_state_[entry.listed_state].emplace(entry.order, &sync_event);
    if (entry.listed_state == S::IN_PROCESS && entry.item) ++items_in_process_[*entry.item];
  }

  sync_event.set_event_state(requested);
  track_item_status(sync_event, current, requested);
  if (entries_.contains(&sync_event)) refresh_ready(sync_event);
  // Leaving comes last, as it can release dependants and change their states in turn, which must
  // find this event's new state already set.
  if (requested.is(S::SUCCEEDED) || requested.is(S::NONE)) leave(sync_event, state_store_holds_event);
  return requested;
}

// Takes the look-up keys from the event once and keeps them in the entry. `leave` removes the
// event under these kept keys, so a later change of the event's own data cannot strand it in a
// map.
void SyncEventQueue::enter(SyncEvent& sync_event) {
  Entry entry;
  entry.event = sync_event.shared_from_this();
  entry.item = sync_event.source_item_id();
  entry.dependency_parent = sync_event.old_location() ? sync_event.old_parent_item_id() : sync_event.parent_item_id();
  if (sync_event.does_free_location() && sync_event.old_location()) entry.freed_location = *sync_event.old_location();
  if (sync_event.does_free_native_id() && sync_event.old_native_id()) entry.freed_native_id = *sync_event.old_native_id();
  entry.executor_type = SyncEventExecutorType::get_executor_type(sync_event);
  // The sets order their events by a function, so each new set is copied from an empty one that
  // already carries it.
  EventSet empty(&by_seq_no);
  auto add = [&](auto& index, const auto& key) { index.try_emplace(key, empty).first->second.insert(&sync_event); };
  if (entry.item) add(events_by_item_, *entry.item);
  if (entry.dependency_parent) add(events_by_dependency_parent_, *entry.dependency_parent);
  if (entry.freed_location) add(events_by_freed_location_, *entry.freed_location);
  if (entry.freed_native_id) add(events_by_freed_native_id_, *entry.freed_native_id);
  entries_.emplace(&sync_event, std::move(entry));
}

// Takes the event out of the entries and look-up maps, cuts its edges and lets its dependants go
// on. An event without an entry is ignored.
void SyncEventQueue::leave(SyncEvent& sync_event, bool state_store_holds_event) {
  auto found = entries_.find(&sync_event);
  if (found == entries_.end()) return;
  const std::shared_ptr<SyncEvent> keep = found->second.event;  // alive until the end of this call
  // Copied before the edges are cut; afterwards the event no longer knows who waited for it.
  const SyncEvents dependants = sync_event.dependant_sync_events();
  sync_event.delete_all_dependency_edges();
  sync_event.delete_all_dependant_edges();
  auto remove = [&](auto& index, const auto& key) {
    auto at = index.find(key);
    if (at == index.end()) return;
    at->second.erase(&sync_event);
    // Empty sets are removed, so that the keys of a map name only items, places and ids with a
    // queued event; `items_with_pending_sync_events` relies on this.
    if (at->second.empty()) index.erase(at);
  };
  const Entry& entry = found->second;
  if (entry.item) remove(events_by_item_, *entry.item);
  if (entry.dependency_parent) remove(events_by_dependency_parent_, *entry.dependency_parent);
  if (entry.freed_location) remove(events_by_freed_location_, *entry.freed_location);
  if (entry.freed_native_id) remove(events_by_freed_native_id_, *entry.freed_native_id);
  entries_.erase(found);

  // The ready marks of all dependants are set right before the second loop, which can run whole
  // state updates and so move or remove other dependants. That is also why the second loop looks
  // up each entry anew.
  for (const auto& dependant : dependants) {
    if (entries_.contains(dependant.get())) refresh_ready(*dependant);
  }
  for (const auto& dependant : dependants) {
    auto at = entries_.find(dependant.get());
    if (at == entries_.end()) continue;
    if (dependant->event_state().is(S::FAILED)) {
      // The failed dependant gets another chance now that this event no longer stands in its way.
      // If it still has another failed dependency, `change_state` sends it back to FAILED.
      update_locked(dependant, S(S::UNPROCESSED), nullptr, std::nullopt, std::nullopt, std::nullopt);
    } else if (dependant->dependency_count() == 0 && reader_hook_) {
      // Nothing holds this dependant any more, so the readers of its kind are told that there may
      // be work for them.
      reader_hook_(at->second.executor_type);
    }
  }
  // The flag is false when `replace_sync_events` has already taken the event out of the store.
  if (state_store_holds_event) options_.state_store->remove_sync_event(sync_event);
}

void SyncEventQueue::track_item_status(SyncEvent& sync_event, const SyncEventState& old_state,
                                       const SyncEventState& new_state) {
  // A change of reason within the same state is not reported again.
  if (old_state.same_state(new_state)) return;
  if (new_state.is(S::FAILED)) {
    auto reason = S::get_failure_reason(new_state);
    const std::string_view status_reason =
        reason ? status_reason_for_failure_reason(*reason) : std::string_view(ItemStatusReason::UNKNOWN);
    auto parameters = sync_event.api_parameters();
    item_status_tracker().stop_tracking(sync_event.tracking_number(), *sync_event.new_source_item_state(), adapter_id_,
                                        ItemSyncStatus::PROBLEM, status_reason, parameters.get(),
                                        side_name_of(new_state));
  } else if (new_state.is(S::SUCCEEDED) || new_state.is(S::NONE)) {
    // A discarded event (NONE) ends its tracking as SYNCED just like one that succeeded.
    auto parameters = sync_event.api_parameters();
    item_status_tracker().stop_tracking(sync_event.tracking_number(), *sync_event.new_source_item_state(), adapter_id_,
                                        ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE, parameters.get(),
                                        side_name_of(new_state));
  } else if (old_state.is(S::FAILED) && new_state.is(S::UNPROCESSED)) {
    // Coming back from FAILED, the item is tracked again, unless its state has no native id to
    // track it by.
    if (auto native_id = native_id_of(*sync_event.new_source_item_state())) {
      item_status_tracker().restart_tracking(sync_event.tracking_number(), *native_id, adapter_id_);
    }
  }
}

bool SyncEventQueue::is_ready_locked(const SyncEvent& sync_event) const {
  return sync_event.event_state().is(S::UNPROCESSED) && sync_event.dependency_count() == 0;
}

// Brings the ready list in line with the event's state and its number of dependencies. The event
// does not report changes of its edges, so code that cuts an edge of a queued event has to call
// this afterwards. It throws for an event without an entry.
void SyncEventQueue::refresh_ready(SyncEvent& sync_event) {
  Entry& entry = entries_.at(&sync_event);
  const bool ready = entry.listed_state == S::UNPROCESSED && sync_event.dependency_count() == 0;
  if (ready == entry.ready) return;
  if (ready) {
    ready_[entry.executor_type].emplace(entry.order, &sync_event);
  } else {
    ready_[entry.executor_type].erase(entry.order);
  }
  entry.ready = ready;
}

// The dependants lose a dependency here and may become ready, so their marks are refreshed. The
// marks of the event itself are not; the caller discards it next.
void SyncEventQueue::remove_all_edges(SyncEvent& sync_event) {
  const SyncEvents dependants = sync_event.dependant_sync_events();
  sync_event.delete_all_dependency_edges();
  sync_event.delete_all_dependant_edges();
  for (const auto& dependant : dependants) {
    if (entries_.contains(dependant.get())) refresh_ready(*dependant);
  }
}

// ---- Updates and failures ---------------------------------------------------------------------------

void SyncEventQueue::update_sync_event(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& event_state,
                                       std::shared_ptr<const RetryConditionDetails> retry_condition_details,
                                       std::optional<std::string_view> failure_reason,
                                       std::optional<std::string> failure_source_fs_name,
                                       std::optional<ErrorInfo> error_info) {
  check_event(sync_event);
  Lock lock(queue_lock_);
  update_locked(sync_event, event_state, retry_condition_details, failure_reason, std::move(failure_source_fs_name),
                std::move(error_info));
}

bool SyncEventQueue::release_for_retry(const std::shared_ptr<SyncEvent>& sync_event, const SyncEventState& event_state,
                                       std::optional<std::string_view> failure_reason,
                                       std::optional<std::string> failure_source_fs_name) {
  check_event(sync_event);
  Lock lock(queue_lock_);
  // A retry can come too late: the event may have been merged, discarded or moved to another state
  // while it waited. It is then left alone and the caller gets false. The test and the update
  // share one hold of the lock, so nothing can change in between.
  if (!entries_.contains(sync_event.get()) || !sync_event->event_state().is(S::UNPROCESSED_FOR_RETRY)) {
    QLOG_DEBUG("Not retrying ESN={}: it no longer waits for its retry ({}{})", sync_event->seq_no(),
               sync_event->event_state(), entries_.contains(sync_event.get()) ? "" : ", out of the queue");
    return false;
  }
  update_locked(sync_event, event_state, nullptr, failure_reason, std::move(failure_source_fs_name), std::nullopt);
  return true;
}

void SyncEventQueue::update_locked(const std::shared_ptr<SyncEvent>& sync_event, SyncEventState requested,
                                   const std::shared_ptr<const RetryConditionDetails>& retry_condition_details,
                                   std::optional<std::string_view> failure_reason,
                                   std::optional<std::string> failure_source_fs_name,
                                   std::optional<ErrorInfo> error_info) {
  // With a failure reason, the state is rebuilt to carry the reason and the side, and the event's
  // last error info is replaced, even by none. Without a reason, the earlier error info stays.
  if (failure_reason) {
    requested = S::initialize_with_reason_and_failure_fs_name(requested, *failure_reason,
                                                              failure_source_fs_name.value_or(std::string()));
    sync_event->set_last_failure_error_info(std::move(error_info));
  }
  if (requested.is(S::UNPROCESSED_FOR_RETRY)) {
    quarn_assert(retry_condition_details != nullptr, "An event waiting for a retry needs its retry condition details");
    const auto current = sync_event->retry_condition_details();
    const std::string_view condition = retry_condition_details->retry_condition();
    // When the same rate-limit condition comes again, the event keeps the details object it
    // already has instead of starting with the new one.
    const bool still_rate_limiting =
        current != nullptr &&
        (condition == RetryCondition::RATE_LIMIT || condition == RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE) &&
        condition == current->retry_condition();
    if (!still_rate_limiting) sync_event->set_retry_condition_details(retry_condition_details);
    // An immediate retry needs no waiting state: the event goes straight back to UNPROCESSED, with
    // its details already recorded.
    if (condition == RetryCondition::IMMEDIATE) requested = S(S::UNPROCESSED);
  }
  // A request for UNPROCESSED can end in FAILED because of a failed dependency, so the steps below
  // go by the state reached, not the one requested.
  const SyncEventState reached = change_state(*sync_event, requested);
  if (reached.is(S::FAILED) && entries_.contains(sync_event.get())) handle_failed(*sync_event);
  // An edit that came while the event ran joins it now that it waits for its timed retry: a file
  // still being written then has one upload pending, not one more for each edit seen meanwhile.
  if (reached.is(S::UNPROCESSED_FOR_RETRY) && entries_.contains(sync_event.get())) {
    collapse_with_a_later_event(*sync_event);
  }
  update_idle_state();
  QLOG_DEBUG("Updated sync event ESN={} to {} event state in {} graph.", sync_event->seq_no(), requested, to_string());
  performance_tracker_.record_if_due(
      !events_by_state_[S::UNPROCESSED].empty() || !events_by_state_[S::IN_PROCESS].empty(), get_adapter_name(adapter_id_));
  PerformanceAnalytics::get_shared_instance().record_event(requested.plain(), 1, group_,
                                                          PerformanceGroups::SYNC_EVENT_QUEUE);
}

// Tries the newer events on the same item, oldest first, and stops at the first collapse. After a
// true, the given event may have left the queue, so the caller must not go on with it. Older
// events are turned down by the number check in `attempt_collapse`.
bool SyncEventQueue::collapse_with_a_later_event(SyncEvent& sync_event) {
  for (const auto& later : events_on_item(sync_event.source_item_id())) {
    if (later.get() == &sync_event) continue;
    if (!entries_.contains(later.get()) || !entries_.contains(&sync_event)) continue;
    if (attempt_collapse(sync_event, *later)) return true;
  }
  return false;
}

// Passes a failure on to the events that wait for this one. If a later event on the item can
// absorb the failure, the dependants are spared, since the collapse has already dealt with them.
void SyncEventQueue::handle_failed(SyncEvent& sync_event) {
  if (collapse_with_a_later_event(sync_event)) return;
  const SyncEventState failed_state = sync_event.event_state();
  for (const auto& dependant : sync_event.dependant_sync_events()) {
    if (!entries_.contains(dependant.get())) continue;
    const SyncEventState state = dependant->event_state();
    // An event that has already failed is not failed again; this also ends the recursion where
    // several paths lead to the same dependant.
    if (state.is(S::NONE) || state.is(S::FAILED)) {
      QLOG_DEBUG("event ESN={} FAILED, dependant event ESN={} already in {} state.", sync_event.seq_no(),
                 dependant->seq_no(), state);
      continue;
    }
    QLOG_DEBUG("event ESN={} FAILED, so failing dependant event ESN={}.", sync_event.seq_no(), dependant->seq_no());
    // `update_locked` calls `handle_failed` for the dependant in turn, so the failure runs down
    // the chain: if B waits for A and C for B, a failure of A fails both. Each carries the side
    // name of the first failure.
    update_locked(dependant, S(S::FAILED), nullptr, SyncFailureReason::DEPENDENCY_FAILED,
                  failed_state.failure_fs_name(), std::nullopt);
  }
}

namespace {
// Whether the later edit of an item joins the earlier event, which has not run yet and waits: for
// a short timed retry (a file still being written is tried again a few seconds later) or for an
// event before it. The content is read when the event runs, so one pending upload or download
// takes the latest version however many edits the side reports meanwhile; an event that waited for
// its retry runs at once (its file may be left alone by now). An event that others wait for stays
// as it is (a later move or delete keeps its order), and so does one that waits for a back-off the
// service asked for.
bool joins_waiting_event(const SyncEvent& earlier, const SyncEvent& later) {
  if (later.sync_event_type() != T::EDIT) return false;
  const SyncEventState state = earlier.event_state();
  // An UNPROCESSED event without dependencies is ready and may be taken at any moment, so it does
  // not count as waiting; the later edit stays a separate event behind it.
  bool waiting = state.is(S::UNPROCESSED) && earlier.dependency_count() > 0;
  if (state.is(S::UNPROCESSED_FOR_RETRY)) {
    const auto details = earlier.retry_condition_details();
    waiting = details != nullptr && details->retry_condition() == RetryCondition::WAIT_TIME;
  }
  if (!waiting) return false;
  const SyncEvents dependants = earlier.dependant_sync_events();
  // True also when nothing waits for the earlier event. The later edit itself usually does, as an
  // EDIT waits for an earlier CREATE or EDIT, and so must not count against the merge.
  return std::all_of(dependants.begin(), dependants.end(),
                     [&](const auto& dependant) { return dependant.get() == &later; });
}
}  // namespace

// Tries to turn two events on one item into one or none, and returns whether it did. The earlier
// one must have failed or still be waiting as `joins_waiting_event` describes. After a true, at
// least one of the two has left the queue.
bool SyncEventQueue::attempt_collapse(SyncEvent& earlier, SyncEvent& later) {
  if (later.seq_no() <= earlier.seq_no()) return false;
  if (!earlier.event_state().is(S::FAILED) && !joins_waiting_event(earlier, later)) return false;
  // A later event normally waits for the earlier one and so is not running; one that does not (a
  // merged event never waits for the events it took over) is left to its executor.
  if (later.event_state().is(S::IN_PROCESS)) return false;
  const std::string_view action = CollapseAction::for_types(earlier.sync_event_type(), later.sync_event_type());
  if (action == CollapseAction::NONE) return false;
  // The discards below drop the queue's own pointers, while both events are still needed for the
  // store and the log.
  const std::shared_ptr<SyncEvent> keep_earlier = earlier.shared_from_this();
  const std::shared_ptr<SyncEvent> keep_later = later.shared_from_this();

  if (action == CollapseAction::MERGE) {
    if (later.seq_no() < earlier.seq_no()) throw ValueError("Cannot merge an older sync event into a newer one");
    std::shared_ptr<SyncEvent> merged = earlier.merge(later);
    // The merged event takes over those who waited for the earlier one, before the earlier one's
    // edges are cut. They then stay blocked until the merged event is done.
    merged->copy_dependants_from(earlier);
    // The edges must go before the discards. Otherwise `leave` would still see the dependants, and
    // would retry them or announce them as ready.
    remove_all_edges(earlier);
    remove_all_edges(later);
    // The store swaps both events for the merged one in a single call, so the discards below pass
    // false and leave the store alone.
    options_.state_store->replace_sync_events({keep_earlier, keep_later}, {merged});
    discard(earlier, false);
    discard(later, false);
    // As in `put_sync_event`, the edges are in place before the state change that enters the event
    // and looks for failed dependencies.
    add_dependency_edges(*merged, /*avoid_cycles=*/true);
    const SyncEventState reached = change_state(*merged, S(S::UNPROCESSED));
    if (reached.is(S::UNPROCESSED)) {
      if (auto native_id = native_id_of(*merged->new_source_item_state())) {
        item_status_tracker().restart_tracking(merged->tracking_number(), *native_id, adapter_id_);
      }
    } else if (reached.is(S::FAILED) && entries_.contains(merged.get())) {
      // It failed with a dependency: the dependants it took over fail with it rather than wait
      // for ever behind a failed event.
      handle_failed(*merged);
    }
    QLOG_DEBUG("Collapsed sync event ESN={} with ESN={}. Resulting sync event={}", earlier.seq_no(), later.seq_no(),
               merged->to_string());
  } else if (action == CollapseAction::DISCARD_ORIGINAL) {
    // The later event makes the earlier one needless, as a DELETE does a failed EDIT. On leaving,
    // the earlier one releases its dependants, among them the later event if it had failed with
    // it.
    discard(earlier, true);
    QLOG_DEBUG("Collapsed sync event ESN={} with later sync event ESN={}. Discarded sync event={}", earlier.seq_no(),
               later.seq_no(), earlier.to_string());
  } else {
    // The edge is cut first, so that the earlier event's `leave` does not treat the later one as a
    // released dependant and retry it, although it is discarded too. The lock is held throughout,
    // so no executor can take the later event in between.
    later.delete_dependency(earlier);
    if (entries_.contains(&later)) refresh_ready(later);
    options_.state_store->replace_sync_events({keep_earlier, keep_later}, {});
    discard(earlier, false);
    discard(later, false);
    QLOG_DEBUG("Discarding both sync event ESN={} and later sync event ESN={}. Discarded sync events: {}, {}",
               earlier.seq_no(), later.seq_no(), earlier.to_string(), later.to_string());
  }
  return true;
}

// Goes to NONE by way of UNPROCESSED, so a failed event is first tracked again and then reported
// as SYNCED. Both steps ignore dependencies; otherwise a failed one would turn the event back to
// FAILED instead of letting it leave.
void SyncEventQueue::discard(SyncEvent& sync_event, bool state_store_holds_event) {
  if (!entries_.contains(&sync_event)) return;
  change_state(sync_event, S(S::UNPROCESSED), true, state_store_holds_event);
  change_state(sync_event, S(S::NONE), true, state_store_holds_event);
}

// Returns owning copies in order of event number, so that the callers can collapse events, and
// thereby change the set, while they walk the list.
SyncEvents SyncEventQueue::events_on_item(const std::optional<ItemID>& item_id) const {
  SyncEvents events;
  if (!item_id) return events;
  auto found = events_by_item_.find(*item_id);
  if (found == events_by_item_.end()) return events;
  events.reserve(found->second.size());
  for (SyncEvent* event : found->second) events.push_back(event->shared_from_this());
  return events;
}

// ---- Work state -------------------------------------------------------------------------------------

void SyncEventQueue::update_idle_state() {
  // FAILED events are not work: a queue that holds nothing else counts as idle.
  const bool has_work = !events_by_state_[S::UNPROCESSED].empty() ||
                        !events_by_state_[S::UNPROCESSED_FOR_RETRY].empty() || !events_by_state_[S::IN_PROCESS].empty();
  QLOG(kBelowDebug, "Updating sync event queue working state: has_work: {}, Has sync events: {}", has_work, !entries_.empty());
  // `idle_` holds the opposite of "has work", so the two differ when nothing has changed. With
  // work and `idle_` false there is nothing to do; with work and `idle_` still true the queue has
  // just become busy.
  if (has_work != idle_.load()) return;  // unchanged
  auto& analytics = PerformanceAnalytics::get_shared_instance();
  auto batch = [&](std::string_view identifier) {
    if (has_work) {
      analytics.start_batching_event(identifier, group_, PerformanceGroups::SYNC_EVENT_QUEUE);
    } else {
      analytics.stop_batching_event(identifier, group_, PerformanceGroups::SYNC_EVENT_QUEUE);
    }
  };
  for (std::string_view state : enum_values<SyncEventState>()) batch(state);
  for (std::string_view type : enum_values<SyncEventType>()) batch(type);
  // The notification goes out before `idle_` changes, so a thread in `wait_on_no_remaining_work`
  // wakes only after it has been sent.
  NotificationCenter::get_shared_instance().notify(SyncEventQueueStateChangedNotification(adapter_id_, !has_work));
  // The flag changes under the mutex of the waiting threads; without it, a thread could test the
  // flag, miss the notification and sleep until its timeout.
  std::lock_guard guard(idle_mutex_);
  idle_.store(!has_work);
  idle_changed_.notify_all();
}

// Returns at once with true if the queue is idle, and with false if the timeout runs out first.
// Without a timeout given, the queue's own applies.
bool SyncEventQueue::wait_on_no_remaining_work(std::optional<Seconds> timeout) {
  std::unique_lock guard(idle_mutex_);
  return idle_changed_.wait_for(guard, wait_span(timeout.value_or(thread_wait_timeout_)), [this] { return idle_.load(); });
}

// ---- Hand-out ---------------------------------------------------------------------------------------

SyncEvents SyncEventQueue::get_executable_sync_events(std::string_view sync_event_executor_type) {
  // Hands out the first ready event of the kind whose item is free, or a batch of recursive
  // deletes, and marks them IN_PROCESS under the same lock, so that two executors cannot get the
  // same event. The result is empty when nothing can run.
  Lock lock(queue_lock_);
  SyncEvents taken;
  SyncEventExecutorType::verify(sync_event_executor_type);
  auto ready = ready_.find(sync_event_executor_type);
  std::set<ItemID> taken_items;
  for (const auto& [order, event] : ready->second) {
    const auto& item = entries_.at(event).item;
    // At most one event of an item runs at a time, across both kinds of executor and within a
    // batch. An event without an item id is not held back by this.
    if (item && (items_in_process_.contains(*item) || taken_items.contains(*item))) continue;
    // Only recursive deletes are batched, and only when one comes first. From the ready list
    // delete 1, edit 2, delete 3, with both deletes recursive and on different items, the batch is
    // 1 and 3; from edit 2, delete 3 it is edit 2 alone.
    if (!taken.empty() && !event->is_recursive_delete()) continue;
    taken.push_back(event->shared_from_this());
    if (item) taken_items.insert(*item);
    if (!event->is_recursive_delete()) break;
  }
  if (taken.size() > 1) QLOG_DEBUG("Executing a batch of {} recursive_deletes", taken.size());
  const UtcTime now = options_.utc_now();
  // The states change only after the walk is over, because each update erases the event from the
  // ready list that was being walked.
  for (const auto& event : taken) {
    QLOG_DEBUG("Getting next {} sync event for execution. {}", sync_event_executor_type, event->to_string());
    update_locked(event, S(S::IN_PROCESS), nullptr, std::nullopt, std::nullopt, std::nullopt);
    performance_tracker_.end(event->seq_no(), now);
  }
  return taken;
}

bool SyncEventQueue::has_events_of_type_to_execute(std::string_view sync_event_executor_type) {
  std::unique_lock lock(queue_lock_, std::try_to_lock);
  // When the lock is busy the answer is true without looking. A wrong true costs the caller one
  // empty fetch, while a wrong false could leave ready events lying.
  if (!lock.owns_lock()) return true;
  auto ready = ready_.find(sync_event_executor_type);
  if (ready == ready_.end()) return false;
  for (const auto& [order, event] : ready->second) {
    const auto& item = entries_.at(event).item;
    // The same item test as in the hand-out, so that events which could not be handed out now do
    // not count as work to fetch.
    if (!item || !items_in_process_.contains(*item)) return true;
  }
  return false;
}

bool SyncEventQueue::is_executable(const SyncEvent& sync_event) {
  Lock lock(queue_lock_);
  return entries_.contains(&sync_event) && is_ready_locked(sync_event);
}

std::set<ItemID> SyncEventQueue::items_with_pending_sync_events() {
  Lock lock(queue_lock_);
  std::set<ItemID> items;
  // Events in any kept state count, so an item whose events have all failed is included.
  for (const auto& [item, events] : events_by_item_) items.insert(item);
  return items;
}

SyncEvents SyncEventQueue::events_in_state(std::string_view plain_state) {
  Lock lock(queue_lock_);
  SyncEvents events;
  auto found = events_by_state_.find(plain_state);
  if (found == events_by_state_.end()) return events;
  for (const auto& [order, event] : found->second) events.push_back(event->shared_from_this());
  return events;
}

std::shared_ptr<SyncEvent> SyncEventQueue::find_event_in_folder(const ItemID& parent_item_id,
                                                                const std::function<bool(const SyncEvent&)>& matches) {
  Lock lock(queue_lock_);
  const auto found = events_by_dependency_parent_.find(parent_item_id);
  if (found == events_by_dependency_parent_.end()) return nullptr;
  for (SyncEvent* event : found->second) {
    // The map holds a moved event under its old parent, so the present parent is compared as well:
    // an item on its way out of the folder is no match. `matches` runs with the queue lock held.
    if (event->parent_item_id() == parent_item_id && matches(*event)) return entries_.at(event).event;
  }
  return nullptr;
}

SyncEvents SyncEventQueue::queued_events() {
  Lock lock(queue_lock_);
  SyncEvents events;
  for (const auto& [key, entry] : entries_) events.push_back(entry.event);
  // The entries are keyed by address, so their own order says nothing about age.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return by_seq_no(a.get(), b.get()); });
  return events;
}

// Works out from the entries and event states what the maps, lists and marks should hold and
// reports each difference as text; an empty result means that they agree. It repairs nothing.
std::vector<std::string> SyncEventQueue::consistency_problems() {
  Lock lock(queue_lock_);
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  std::size_t indexed_by_item = 0;
  auto check_index = [&](const auto& index, const char* name, auto key_of) {
    for (const auto& [key, events] : index) {
      if (events.empty()) problem(fmt::format("{}: an empty entry is kept", name));
      for (SyncEvent* event : events) {
        auto found = entries_.find(event);
        if (found == entries_.end()) {
          problem(fmt::format("{}: ESN={} is not queued", name, event->seq_no()));
        } else if (!(key_of(found->second) == std::optional(key))) {
          problem(fmt::format("{}: ESN={} is held under another key", name, event->seq_no()));
        }
      }
    }
  };
  check_index(events_by_item_, "events by item", [](const Entry& e) { return e.item; });
  check_index(events_by_dependency_parent_, "events by dependency parent", [](const Entry& e) { return e.dependency_parent; });
  check_index(events_by_freed_location_, "events by freed location", [](const Entry& e) { return e.freed_location; });
  check_index(events_by_freed_native_id_, "events by freed native id", [](const Entry& e) { return e.freed_native_id; });
  // An event with an item stands in this map once, so the sizes must add up to the number of
  // entries with an item. This finds events missing from the map, which the walk over the map
  // above cannot see.
  for (const auto& [item, events] : events_by_item_) indexed_by_item += events.size();
  std::size_t with_item = 0;
  std::unordered_map<ItemID, int> in_process;
  std::size_t listed = 0;
  std::size_t ready = 0;
  for (const auto& [key, entry] : entries_) {
    SyncEvent& event = *entry.event;
    const SyncEventState state = event.event_state();
    if (entry.item) ++with_item;
    if (entry.listed_state != state.plain()) {
      problem(fmt::format("ESN={} is {} but listed as {}", event.seq_no(), state, entry.listed_state));
    } else {
      auto at = events_by_state_[entry.listed_state].find(entry.order);
      if (at == events_by_state_[entry.listed_state].end() || at->second != &event) {
        problem(fmt::format("ESN={} is missing from the {} list", event.seq_no(), entry.listed_state));
      }
    }
    if (state.is(S::IN_PROCESS) && entry.item) ++in_process[*entry.item];
    // The rule of `refresh_ready`, computed afresh from the event itself; a difference means that
    // a change of edges or state was not followed by a refresh.
    const bool should_be_ready = state.is(S::UNPROCESSED) && event.dependency_count() == 0;
    if (should_be_ready != entry.ready) problem(fmt::format("ESN={} has a wrong ready mark", event.seq_no()));
    if (entry.ready) {
      ++ready;
      auto at = ready_[entry.executor_type].find(entry.order);
      if (at == ready_[entry.executor_type].end() || at->second != &event) {
        problem(fmt::format("ESN={} is missing from the ready list", event.seq_no()));
      }
    }
    for (const auto& other : event.dependency_sync_events()) {
      if (!entries_.contains(other.get())) {
        problem(fmt::format("ESN={} depends on ESN={}, which is not queued", event.seq_no(), other->seq_no()));
      }
    }
  }
  for (const auto& [state, events] : events_by_state_) listed += events.size();
  std::size_t ready_listed = 0;
  for (const auto& [type, events] : ready_) ready_listed += events.size();
  if (indexed_by_item != with_item) problem("events by item hold other events than the queue");
  // Each queued event stands in exactly one state list, so the list sizes add up to the number of
  // entries.
  if (listed != entries_.size()) problem("the state lists hold other events than the queue");
  if (ready_listed != ready) problem("the ready lists hold other events than the ready ones");
  if (in_process != items_in_process_) problem("the items in process are miscounted");
  return problems;
}

// ---- Retries ----------------------------------------------------------------------------------------

void SyncEventQueue::retry_failed_sync_events(const ItemID& item_id) {
  start_retry_pass(FailedSyncEventRetryReason::AUTO_RETRY_AFTER_ITEM_CHANGE,
                   [item_id](const SyncEvent& e) { return e.source_item_id() == item_id; });
}

void SyncEventQueue::retry_failed_sync_events(std::set<ItemID> item_ids) {
  if (item_ids.empty()) return;
  start_retry_pass(FailedSyncEventRetryReason::AUTO_RETRY_AFTER_ITEM_CHANGE,
                   [item_ids = std::move(item_ids)](const SyncEvent& e) {
                     const auto item_id = e.source_item_id();
                     return item_id && item_ids.contains(*item_id);
                   });
}

// Runs the pass on a worker thread, so the caller does not wait for the queue lock. `reason` is
// captured as a view and read later, so it must be static text, as the constants passed here are.
// If the queue is gone when the worker starts, nothing happens.
void SyncEventQueue::start_retry_pass(std::string_view reason, std::function<bool(const SyncEvent&)> matches) {
  std::weak_ptr<SyncEventQueue> weak = weak_from_this();
  options_.start_worker([weak, reason, matches = std::move(matches)] {
    if (auto queue = weak.lock()) queue->run_retry_pass(reason, matches);
  });
}

void SyncEventQueue::run_retry_pass(std::string_view reason, const std::function<bool(const SyncEvent&)>& matches) {
  Lock lock(queue_lock_);
  // The matching events are collected first, since each retry below changes the FAILED list.
  SyncEvents failed;
  for (const auto& [order, event] : events_by_state_[S::FAILED]) {
    if (matches(*event)) failed.push_back(event->shared_from_this());
  }
  for (const auto& event : failed) {
    // An earlier retry of this pass may already have released, merged or discarded the event.
    if (!entries_.contains(event.get()) || !event->event_state().is(S::FAILED)) continue;
    // A retry asked for by the customer starts the count afresh; automatic retries leave it as it
    // is.
    if (reason == FailedSyncEventRetryReason::CUSTOMER_INITIATED) event->set_retry_count(0);
    // An event whose dependency is still failed goes straight back to FAILED. It comes out again
    // when that dependency leaves the queue.
    update_locked(event, S(S::UNPROCESSED), nullptr, std::nullopt, std::nullopt, std::nullopt);
    AppMetric metric;
    metric.metric_type = "FAILED_EVENT_RETRY";
    metric.module = "sync_event_queue";
    metric.extra_tags = {{"retry_reason", std::string(reason)},
                         {"sync_event_type", std::string(event->sync_event_type())},
                         {"failure_reason", std::string(S::get_failure_reason(event->event_state()).value_or(""))}};
    record_app_metric(metric);
  }
}

// The seconds until the last RETRY_AFTER failure is due, or -1 when there is none, which the timer
// takes as nothing to wait for.
double SyncEventQueue::remaining_retry_after_wait() {
  Lock lock(queue_lock_);
  const UtcTime now = options_.utc_now();
  double wait = -1;
  for (const auto& [order, event] : events_by_state_[S::FAILED]) {
    if (event->event_state().reason() != SyncFailureReason::RETRY_AFTER) continue;
    // A failure without a retry-after time is retried at once (the next COMPLETE).
    UtcTime retry_after = now;
    if (const auto& info = event->last_failure_error_info()) {
      if (const auto* details = std::get_if<ErrorDetails>(&*info)) {
        auto found = details->find("retry-after");
        if (found != details->end()) {
          if (const auto* time = std::get_if<UtcTime>(&found->second)) retry_after = *time;
        }
      }
    }
    // The longest wait wins, so that one pass can retry them all: with 30 and 90 seconds left the
    // result is 90. A time already past counts as 0, which keeps it apart from the -1.
    wait = std::max({wait, 0.0, std::chrono::duration<double>(retry_after - now).count()});
  }
  return wait;
}

// Keeps to one timer thread per queue: a running one is told to compute its due time anew,
// otherwise a new one is started.
void SyncEventQueue::arm_retry_after_timer() {
  std::lock_guard guard(timer_->mutex);
  if (timer_->disposed) return;
  timer_->recompute = true;
  if (timer_->running) {
    timer_->wake.notify_all();
    return;
  }
  // Set before the worker starts and under the mutex, so that a second COMPLETE does not start a
  // second timer.
  timer_->running = true;
  std::weak_ptr<SyncEventQueue> weak = weak_from_this();
  std::shared_ptr<Timer> timer = timer_;
  try {
    // The worker starter must not run the work on the calling thread, because the work begins by
    // taking the mutex held here.
    options_.start_worker([weak, timer] { run_retry_after_timer(weak, timer); });
  } catch (...) {
    timer_->running = false;
    throw;
  }
}

void SyncEventQueue::run_retry_after_timer(std::weak_ptr<SyncEventQueue> weak, std::shared_ptr<Timer> timer) {
  TimerLock lock(timer->mutex);
  try {
    run_retry_after_timer_locked(weak, *timer, lock);
  } catch (...) {
    // The exception may have come while the mutex was released for a call into the queue;
    // `running` must be written under it.
    if (!lock.owns_lock()) lock.lock();
    timer->running = false;  // the next COMPLETE starts a new timer
    throw;
  }
  // The mutex stays held from the loop's decision to end until here. A COMPLETE therefore either
  // is seen by the loop or finds `running` false and starts a new timer.
  timer->running = false;
}

void SyncEventQueue::run_retry_after_timer_locked(const std::weak_ptr<SyncEventQueue>& weak, Timer& timer_state,
                                                  TimerLock& lock) {
  Timer* timer = &timer_state;
  while (!timer->disposed) {
    if (timer->recompute) {
      timer->recompute = false;
      // Released for two reasons: the call takes the queue lock, and `queue` may be the last
      // owner, whose destructor locks this same mutex. The pointer is gone before the mutex is
      // taken again.
      lock.unlock();
      double wait = -1;
      if (auto queue = weak.lock()) wait = queue->remaining_retry_after_wait();
      lock.lock();
      // Another COMPLETE came while the wait was being computed, so the result may be out of date
      // and is dropped.
      if (timer->recompute) continue;
      // At 100 seconds on the clock, a wait of 30 gives a due time of 130; a negative wait gives
      // none, and the loop then ends.
      timer->due = wait < 0 ? std::nullopt : std::optional<double>(timer->now() + wait);
      continue;
    }
    if (!timer->due) break;
    const double now = timer->now();
    if (now >= *timer->due) {
      // Cleared before the pass, so the thread ends afterwards unless a COMPLETE arrives
      // meanwhile. Events that fail again with RETRY_AFTER wait for the next COMPLETE.
      timer->due.reset();
      lock.unlock();
      if (auto queue = weak.lock()) {
        queue->run_retry_pass(FailedSyncEventRetryReason::AUTO_RETRY_AFTER_FAILURES, [](const SyncEvent& e) {
          return e.event_state().reason() == SyncFailureReason::RETRY_AFTER;
        });
      }
      lock.lock();
      continue;
    }
    // The wait can end early, through a new COMPLETE, the end of the queue or a spurious wake-up,
    // so the loop tests everything again. With a due time of 130, a wake-up at 110 leads to
    // another wait of 20 seconds.
    timer->wait(lock, timer->wake, Seconds(*timer->due - now));
  }
}

}  // namespace quarn
