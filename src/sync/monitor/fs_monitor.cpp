/*
 * Drives one side's change detection: a loop on its own thread fetches scanned items, holds back
 * those an executor is working on, compares the rest with the shadow and feeds differences to the
 * filter pipeline. When the scanner returns no item, the turn flushes the pipeline's buffers
 * instead, and the times the stages ask for set the next wait. The shadow, the stages and the
 * change under way are worked on under the pipeline lock, which the echo write-back shares. A gate
 * suspends the loop between turns, and a stop flag read just behind the gate ends it. initialize()
 * has to run before a start, because the loop uses the scanner and pipeline unchecked.
 */
#include "sync/monitor/fs_monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/monitor/monitor_status.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/unit_failure.h"
#include "util/notification_center.h"
#include "util/sync_root_paths.h"

namespace quarn {

namespace {

// monitor_status_ stores an index into this array: 0 until the first update, then 1 or 2.
// Reordering the entries would change the meaning of the numbers written by
// update_monitor_state_if_needed.
constexpr std::array<std::string_view, 3> kStatuses{MonitorStatus::NOT_STARTED, MonitorStatus::IDLE,
                                                    MonitorStatus::BUSY};
constexpr auto kBelowDebug = static_cast<log::Level>(5);
constexpr std::string_view kMonitorPause = "MONITOR_PAUSE";

// An absent key counts as enabled, so the handling is off only when the configuration says so
// explicitly.
bool scanner_inconsistency_handling_enabled() {
  const Configuration& configuration = Configuration::get_shared_instance();
  constexpr std::string_view key = "fs_monitor.scanner_inconsistency_handling.enabled";
  return !configuration.contains(key) || configuration.get_bool(key);
}

UtcTime system_utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

// The base classes are initialised before the members, so they read arguments.adapter_id before it
// is moved into adapter_id_. adapter_name_ is built from the member, which works because
// adapter_id_ is declared ahead of it.
FSMonitor::FSMonitor(FSMonitorArguments arguments)
    : SyncControlFSM(get_adapter_name(arguments.adapter_id) + "FSMonitor"),
      ControlStatusChangeHandler(get_adapter_name(arguments.adapter_id) + "FSMonitor"),
      LogicalItemShadow(std::move(arguments.id_mapper)),
      adapter_id_(std::move(arguments.adapter_id)),
      adapter_name_(get_adapter_name(adapter_id_)),
      last_sync_item_store_(arguments.last_sync_item_store),
      sync_event_queue_(arguments.sync_event_queue),
      executor_activity_(arguments.executor_activity),
      state_store_(arguments.state_store),
      root_item_id_(std::move(arguments.root_item_id)),
      to_native_state_(std::move(arguments.to_native_state)),
      clock_(arguments.clock ? std::move(arguments.clock) : std::function<double()>(monotonic_counter)),
      utc_now_(arguments.utc_now ? std::move(arguments.utc_now) : std::function<UtcTime()>(system_utc_now)),
      minimum_flush_interval_(arguments.minimum_flush_interval),
      scanner_inconsistency_handling_enabled_(scanner_inconsistency_handling_enabled()) {
  monitor_execution_should_continue_.set();  // open until a reason closes it
  // Last in the constructor: notices may arrive from here on, before initialize has built a
  // scanner, so the pause handlers touch just the gate and the stop flag.
  subscribe_for_status_changes(adapter_id_, arguments.pause_or_resume_notifications);
}

// Unsubscribing comes first, so that no pause notice reaches an object that is being taken apart.
// The scanner and pipeline are members and outlive the wait for the thread that uses them.
FSMonitor::~FSMonitor() {
  unsubscribe_from_status_changes();
  if (scanner_) scanner_->disconnect();
  stop_and_wait_for_thread();
}

// The stop flag is set before the gate opens and the scanner is stopped, so a thread woken from
// either wait finds the flag and leaves. Setting it under the pause lock makes a later soft pause
// give up instead of closing the gate again.
void FSMonitor::stop_and_wait_for_thread() {
  {
    std::lock_guard lock(pause_notification_lock_);
    execution_should_stop_.store(true);
  }
  monitor_execution_should_continue_.set();
  if (scanner_) scanner_->stop();
  // Taking the handle out of the member makes a repeated call, or one without a started thread,
  // return at once.
  std::shared_ptr<SyncThread> thread = std::exchange(execution_thread_, nullptr);
  if (!thread) return;
  // The thread uses this object: it must end before the object goes, however long that takes.
  while (!thread->wait_for_end(Seconds(5))) {
    QLOG_WARNING("Waiting for the {} monitor thread to end", adapter_name_);
    if (scanner_) scanner_->stop();
  }
}

// Not part of the constructor, because the two factories are pure virtual and a base constructor
// cannot reach the subclass's versions. The scanner is connected last, when the shadow and
// pipeline already exist, so a status callback from it finds them in place.
void FSMonitor::initialize() {
  if (initialized_) return;
  initialized_ = true;
  build_logical_item_shadow();
  filter_pipeline_ = create_filter_pipeline();
  scanner_ = create_scanner();
  scanner_->connect();
}

void FSMonitor::build_logical_item_shadow() {
  // The builder is a temporary that dies at the end of this statement, so the shadow must be
  // complete when the call returns.
  initialize_logical_item_shadow(*create_initial_tree_native_state_builder());
}

std::unique_ptr<TreeNativeStateBuilder<ItemID>> FSMonitor::create_initial_tree_native_state_builder() {
  return std::make_unique<LSISNativeStateBuilder>(root_item_id_, adapter_id_, last_sync_item_store_, to_native_state_);
}

std::function<bool()> FSMonitor::scanner_work_for_later_stages() const {
  // The scanner is looked up at each call, not captured: the pipeline is created before the
  // scanner, and until then the answer is false.
  return [this] { return scanner_ && scanner_->has_work_for_later_stages(); };
}

bool FSMonitor::has_work() const {
  return (filter_pipeline_ && filter_pipeline_->has_work()) || (scanner_ && scanner_->has_work());
}

std::string_view FSMonitor::monitor_status() const { return kStatuses.at(monitor_status_.load()); }

// ---- The loop

void FSMonitor::run() {
  start_scanner();
  EventFilterResult result;
  std::optional<double> wait;  // the first wait is unbounded
  // While scanned items keep coming (a walk, a burst of changes), the sync root is checked once for
  // the redraws of their overlays; the burst ends when the scanner has nothing more for now.
  std::optional<SyncRootResolutionScope> burst;
  while (true) {
    loop_turns_.fetch_add(1, std::memory_order_relaxed);
    if (!monitor_execution_should_continue_.is_set()) {
      // A pause can last long and the sync root may change meanwhile, so the root check is not
      // carried over it; the next item opens a new burst.
      burst.reset();
      QLOG_INFO("Execution is being suspended...");
      monitor_execution_should_continue_.wait();
      QLOG_INFO("Execution is resuming");
    }
    // Checked right behind the gate, so a stop that opened it ends the loop before another item is
    // fetched.
    if (execution_should_stop_.load()) break;
    // Done before the fetch, so that items held for executor work that has since ended can come
    // back in this same turn.
    const std::vector<ExecutorItemKey> ended = executor_activity_.clear_completed_and_canceled_items();
    if (!ended.empty()) scanner_->release_scanned_items_waiting_for_change_completion(ended);
    ScannedItemPtr scanned_item;
    try {
      // An empty pointer is no error: it means that the wait ran out or the scanner was woken, and
      // it turns this round into a flush.
      scanned_item = scanner_->get_next_scanned_item(wait);
    } catch (const ScannerInconsistencyBuffered& inconsistency) {
      // The rethrow leaves run() altogether, since a handler next to this one does not catch what
      // this one throws.
      if (!scanner_inconsistency_handling_enabled_) throw;
      QLOG_INFO("sending ScannerInconsistencyBuffered");
      // The gate closes before the notice goes out. A subscriber that resumes the monitor while
      // handling the notice would otherwise have its resume undone by the later close.
      monitor_execution_should_continue_.clear(std::string(MonitorPauseReason::SYNC_PAUSE));
      NotificationCenter::get_shared_instance().notify(
          ScannerInconsistencyNotification(inconsistency.unscannable_paths()));
      continue;
    } catch (const ScannerInconsistency& inconsistency) {
      QLOG_WARNING("FS Scanner aborted due to {}", inconsistency.what());
      // Uses the same reason as a soft pause, so on_soft_resume opens the gate again; no notice is
      // posted in this case.
      monitor_execution_should_continue_.clear(std::string(MonitorPauseReason::SYNC_PAUSE));
      continue;
    }
    if (!burst) burst.emplace();
    process_scanned_item(scanned_item, result);
    if (!scanned_item) burst.reset();  // the flush of the buffers ends the burst
    update_monitor_state_if_needed();
    wait = next_wait(result);
  }
}

// No value means an unbounded wait, ended by an item or a wake-up. Example: with a flush at 10.0,
// an interval of 0.075 and now at 10.01, a request for 0 seconds is stretched to 0.065, while one
// for 0.5 seconds stays as it is, because 10.51 is already past 10.075. Before the first flush
// there is no lower limit.
std::optional<double> FSMonitor::next_wait(const EventFilterResult& result) const {
  const double now = clock_();
  std::optional<double> wait = result.seconds_until_next_buffer_flush(now);
  if (!wait || !last_flush_at_) return wait;
  // A stage that asked for a flush again right after one (and could not release yet) waits a little.
  const double earliest = *last_flush_at_ + minimum_flush_interval_;
  if (now + *wait < earliest) wait = earliest - now;
  return wait;
}

void FSMonitor::process_scanned_item(const ScannedItemPtr& scanned_item, EventFilterResult& result) {
  // Held for the whole item or flush, so an echo write-back falls before or after it and never
  // between the comparison with the shadow and the pipeline's work.
  std::lock_guard lock(pipeline_lock_);
  const UtcTime pipeline_time = utc_now_();
  if (scanned_item) {
    // One item that cannot be handled is a problem item of its own; the loop goes on with the next.
    run_unit([&] { process_one_scanned_item(scanned_item, result, pipeline_time); },
             [&](const std::string& failure) { report_failed_scanned_item(*scanned_item, failure); });
    // Forgotten once the item is done; otherwise a later item that fails before its own tracking
    // starts would end the tracking of this change.
    change_under_way_.reset();
    return;
  }
  QLOG_DEBUG("Flushing buffers, Next flush time: {}", result.to_string());
  const double now = clock_();
  // Told before the flush, so that the times merged in afterwards are those the stages ask for
  // during this flush.
  result.will_flush_buffers(now);
  // A flush that fails leaves what it released to the stages that raised; the next item or the
  // scanner's next wake-up flushes again (never at once: the failed flush asked for no time).
  run_unit([&] { result.merge(filter_pipeline_->flush_buffers()); },
           [&](const std::string& failure) {
             QLOG_ERROR("{} monitor: flushing the pipeline failed: {}", adapter_name_, failure);
           });
  // Holds the time at which the flush began, so the minimum interval runs from start to start and
  // not from the end of a long flush.
  last_flush_at_ = now;
}

// The hold test comes before the comparison with the shadow. While an executor's change is
// pending, its result may not be in the shadow yet and would look like a user's change; compared
// after the echo write-back it is equal and yields nothing. Tracking runs first, and so also
// covers items that are then held or found unmodified.
void FSMonitor::process_one_scanned_item(const ScannedItemPtr& scanned_item, EventFilterResult& result,
                                         UtcTime pipeline_time) {
  track_scanned_item(*scanned_item);
  if (place_scanned_item_on_hold_if_pending_change_exists(scanned_item)) return;
  const ScannedItemModification modification = does_scanned_item_represent_a_modification(*scanned_item);
  if (modification.is_modification) {
    process_modified_item(result, scanned_item, modification.is_create, pipeline_time);
  }
}

void FSMonitor::report_failed_scanned_item(const ScannedItem& scanned_item, const std::string& failure) {
  // Tracking has started, so it is ended under its own number; a new number would leave the first
  // one pending.
  if (change_under_way_) {
    end_failed_change_tracking(adapter_id_, change_under_way_->tracking_number(),
                               *change_under_way_->new_native_state(), failure);
    return;
  }
  // It failed before its change was tracked: it is still shown as a problem when its state is known.
  NativeStatePtr state = scanned_item.native_state();
  // A scanned deletion may carry no usable state, so the last one known to the shadow is used to
  // describe the problem item.
  if (!state || !state->has_native_id()) state = get_native_state(scanned_item.native_id());
  if (!state) {
    QLOG_ERROR("{} monitor: the scanned item {} could not be handled: {}", adapter_name_, scanned_item.to_string(),
               failure);
    return;
  }
  QLOG_ERROR("{} monitor: the scanned item {} could not be handled", adapter_name_, scanned_item.to_string());
  // No tracking was started for this item, hence the new tracking number.
  end_failed_change_tracking(adapter_id_, TrackingNumber::create(), *state, failure);
}

// ---- Hooks

bool FSMonitor::place_scanned_item_on_hold_if_pending_change_exists(const ScannedItemPtr& scanned_item) {
  std::optional<HoldKey> key;
  ExecutorItemKey by_id = item_key(scanned_item->native_id());
  if (executor_activity_.is_in_progress_or_completed(by_id)) {
    key = std::move(by_id);
  } else if (!scanned_item->is_deleted_state() && scanned_item->native_state()) {
    const NativeState& state = *scanned_item->native_state();
    if (std::optional<NativeID> parent = state.parent_native_id()) {
      ExecutorItemKey by_location = item_key(*parent, state.name());
      if (executor_activity_.is_in_progress_or_completed(by_location)) key = std::move(by_location);
    }
  }
  if (!key) return false;
  QLOG_DEBUG("Placing hold on scanned item due to pending change: {}", scanned_item->to_string());
  // The item is filed under the key that matched, because the loop releases held items by the keys
  // of ended executor work.
  scanner_->hold_scanned_item_for_pending_change_completion(*key, scanned_item);
  return true;
}

// An item known to the shadow is modified when it is deleted, lacks a state or differs from the
// held state; an equal state, such as an echo already written back, is not. An unknown item counts
// only when it exists, and then as a creation, so the deletion of something never seen is dropped.
ScannedItemModification FSMonitor::does_scanned_item_represent_a_modification(const ScannedItem& scanned_item) {
  if (NativeStatePtr held = get_native_state(scanned_item.native_id())) {
    const bool modified = scanned_item.is_deleted_state() || !scanned_item.native_state() ||
                          !(*held == *scanned_item.native_state());
    return {modified, false};
  }
  const bool is_create =
      !scanned_item.is_deleted_state() && scanned_item.native_state() && !scanned_item.native_state()->deleted();
  return {is_create, is_create};
}

// A deletion is described by the last state in the shadow, marked as deleted. The shadow must
// therefore still hold the item; the base modification test ensures this, as it passes a deletion
// only for a known item.
NativeStatePtr FSMonitor::native_state_from_scanned_item(const ScannedItem& scanned_item) {
  if (!scanned_item.is_deleted_state()) return scanned_item.native_state();
  NativeStateChanges deleted;
  deleted.is_deleted = true;
  return old_native_state_from_deleted_scanned_item(scanned_item)->copy_with_changes(deleted);
}

NativeStatePtr FSMonitor::old_native_state_from_deleted_scanned_item(const ScannedItem& scanned_item) {
  return get_native_state(scanned_item.native_id());
}

NativeItemChangePtr FSMonitor::scanned_item_to_native_item_change(const ScannedItem& scanned_item, bool is_create,
                                                                  UtcTime pipeline_time) {
  return std::make_shared<NativeItemChange>(native_state_from_scanned_item(scanned_item),
                                            NativeItemChange::Options{.is_create = is_create,
                                                                      .analytics_time = pipeline_time});
}

// The change is built before the shadow is updated, since a deletion takes its old state from
// there. The shadow is updated before tracking and the pipeline, so look-ups made by either see
// the new state. It also keeps that state if the pipeline fails, so scanning the same state again
// gives no second change.
void FSMonitor::process_modified_item(EventFilterResult& result, const ScannedItemPtr& scanned_item, bool is_create,
                                      UtcTime pipeline_time) {
  NativeItemChangePtr change = scanned_item_to_native_item_change(*scanned_item, is_create, pipeline_time);
  update_shadow_with_change_from_source(*change);
  ItemStatusTracker::get_shared_instance().start_tracking(change->tracking_number(),
                                                          change->new_native_state()->native_id(), adapter_id_);
  // Set only after start_tracking has returned, because report_failed_scanned_item takes a value
  // here as proof that there is a tracking to end.
  change_under_way_ = change;  // a failure from here on ends this change's tracking
  QLOG_DEBUG("Processing item change {} based on scanned item {}", change->to_string(), scanned_item->to_string());
  result.merge(filter_pipeline_->process_native_item_change(change));
}

void FSMonitor::update_shadow_with_change_from_source(const NativeItemChange& item_change) {
  update_native_state_in_logical_item_shadow(item_change.new_native_state());
}

// ---- Echo write-back

std::shared_ptr<const ItemState> FSMonitor::create_native_state_from_opposite(NativeStatePtr native_state,
                                                                              std::optional<std::int64_t> sequence_id) {
  std::lock_guard lock(pipeline_lock_);
  return create_native_state_from_opposite_locked(std::move(native_state), sequence_id);
}

bool FSMonitor::modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                                  std::optional<std::int64_t> sequence_id) {
  std::lock_guard lock(pipeline_lock_);
  return modify_native_state_from_opposite_locked(native_id, updated_fields, sequence_id);
}

// The shadow comes first because it assigns the item id that the returned state carries. An item
// without a parent is returned with an empty parent id. The caller must hold the pipeline lock,
// and the pipeline must have been built.
std::shared_ptr<const ItemState> FSMonitor::create_native_state_from_opposite_locked(
    NativeStatePtr native_state, std::optional<std::int64_t> /*sequence_id*/) {
  const ItemID item_id = create_and_assign_id_for_native_state_in_logical_item_shadow(native_state);
  filter_pipeline_->notify_of_newly_created_native_state(native_state);
  std::optional<ItemID> parent_item_id;
  if (std::optional<NativeID> parent = native_state->parent_native_id()) parent_item_id = item_id_for_native_id(*parent);
  return native_state->to_item_state(item_id, parent_item_id);
}

bool FSMonitor::modify_native_state_from_opposite_locked(const NativeID& native_id,
                                                         const NativeStateChanges& updated_fields,
                                                         std::optional<std::int64_t> /*sequence_id*/) {
  // An item the shadow does not hold ends the call here, so the stages are never told of a state
  // that the shadow lacks.
  if (!modify_and_update_id_for_native_state_in_logical_item_shadow(native_id, updated_fields)) return false;
  filter_pipeline_->notify_of_native_state_modification(native_id, updated_fields);
  return true;
}

// ---- Status

void FSMonitor::update_monitor_state_if_needed() {
  const int status = has_work() ? 2 : 1;
  const int previous = monitor_status_.exchange(status);
  if (previous == status) {
    QLOG(kBelowDebug, "Update monitor status, NO-OP. status: {}, pipeline: {}, scanner: {} ",
            kStatuses.at(status), filter_pipeline_ && filter_pipeline_->has_work(), scanner_ && scanner_->has_work());
    return;
  }
  NotificationCenter::get_shared_instance().notify(MonitorStatusChangedNotification(adapter_id_, kStatuses.at(status)));
}

void FSMonitor::on_scanner_status_changed() {
  update_monitor_state_if_needed();
  // A stage may be holding changes back until the scanner is idle: let the loop flush now.
  if (filter_pipeline_ && filter_pipeline_->has_work() && scanner_ && !scanner_->has_work_for_later_stages()) {
    scanner_->return_immediately();
  }
}

// ---- Control

void FSMonitor::on_start(const SyncControlFlags& /*control_flags*/) {
  // The thread captures this object, so it has to end before the object does; the destructor sees
  // to that.
  auto thread = std::make_shared<SyncThread>([this] { run(); }, adapter_name_ + "FSMonitor");
  execution_thread_ = thread;
  thread->start();
}

void FSMonitor::on_pause(const SyncControlFlags& /*control_flags*/) { register_pause(adapter_id_, kMonitorPause); }

// Names the same key as on_pause, which must match for this call to withdraw that pause.
void FSMonitor::on_resume(const SyncControlFlags& /*control_flags*/) { register_resume(adapter_id_, kMonitorPause); }

void FSMonitor::on_soft_pause() {
  // Makes the check and the closing one step with respect to a stop. Without the lock, a stop
  // could set its flag and open the gate between the two, and the gate would then close behind it
  // and leave the loop waiting with nobody to wake it.
  std::lock_guard lock(pause_notification_lock_);
  if (execution_should_stop_.load()) {
    QLOG_INFO("aborting potential pause because monitor is stopping.");
    return;
  }
  monitor_execution_should_continue_.clear(std::string(MonitorPauseReason::SYNC_PAUSE));
}

void FSMonitor::on_soft_resume() {
  // Needs no pause lock: opening the gate cannot strand a stopping thread. Only the SYNC_PAUSE
  // reason is withdrawn, which also covers a gate closed by the loop after a scanner
  // inconsistency.
  monitor_execution_should_continue_.set(std::string(MonitorPauseReason::SYNC_PAUSE));
}

void FSMonitor::on_stop(const SyncControlFlags& control_flags) {
  QLOG_INFO("Received _on_stop");
  {
    std::lock_guard lock(pause_notification_lock_);
    execution_should_stop_.store(true);
  }
  // Outside the pause lock: unsubscribing waits for a soft-pause handler under way, which takes it.
  unsubscribe_from_status_changes();
  // Follows the setting of the flag, so a loop suspended at the gate wakes up to find it; stopping
  // the scanner does the same for a loop waiting for an item.
  monitor_execution_should_continue_.set();
  if (scanner_) scanner_->stop();
  std::shared_ptr<SyncThread> thread = std::exchange(execution_thread_, nullptr);
  const bool wait = std::find(control_flags.begin(), control_flags.end(), SyncControlFlag::WAIT_FOR_THREAD_STOP) !=
                    control_flags.end();
  // Without WAIT_FOR_THREAD_STOP the call returns while the loop may still be finishing its turn.
  if (thread && wait) thread->join();
  if (thread && thread->is_alive()) execution_thread_ = std::move(thread);  // the destructor waits for it
}

// ---- Diagnostics

std::optional<DebugMap> FSMonitor::_debug_get_subcomponents() const {
  // The pipeline lock is listed as a bare DebugLock and is not taken, so a dump does not wait for
  // an item or flush under way. The pipeline and scanner are added only once they exist, which
  // allows a dump before initialize.
  DebugMap parts{{"_pipeline_lock", DebugLock{}},
                 {"_monitor_status", std::string(monitor_status())},
                 {"_execution_should_stop", execution_should_stop_.load()},
                 {"_monitor_execution_should_continue", DebugValue(monitor_execution_should_continue_)},
                 {"_executor_activity", std::string("ExecutorActivity")}};
  if (filter_pipeline_) parts.emplace_back("_filter_pipeline", DebugValue(*filter_pipeline_));
  if (scanner_) parts.emplace_back("_scanner", DebugValue(*scanner_));
  return parts;
}

std::optional<DebugMap> FSMonitor::_debug_are_subcomponents_dirty() const {
  // Uses the same keys under the same conditions as the subcomponent map; a part added to one
  // belongs in the other as well.
  DebugMap parts{{"_pipeline_lock", false},
                 {"_monitor_status", false},
                 {"_execution_should_stop", false},
                 {"_monitor_execution_should_continue", false},
                 {"_executor_activity", false}};
  if (filter_pipeline_) parts.emplace_back("_filter_pipeline", false);
  if (scanner_) parts.emplace_back("_scanner", false);
  return parts;
}

}  // namespace quarn
