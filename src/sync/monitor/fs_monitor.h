// The common base of the two sides' monitors. A monitor owns its side's scanner, its filter
// pipeline and (being a logical item shadow) its shadow and native-id map. Its one thread takes
// scanned items from the scanner, compares each with the shadow and pushes every real difference
// into the pipeline as a `NativeItemChange`; the pipeline's last stage puts sync events into the
// side's queue. When an executor has changed this side on behalf of the other, the executor
// transaction reports the new state back (`create_native_state_from_opposite`,
// `modify_native_state_from_opposite`), and the monitor writes it into the shadow and into every
// stage before the scanner can see it, so the change does not come back as a new event.
//
// Set-up is two-phase: a subclass constructs the base with its map and arguments, then the engine
// assembly calls `initialize()` once, which builds the shadow from the last-sync store and asks the
// subclass for its pipeline and scanner. `control(START|PAUSE|RESUME|STOP)` drives it; a monitor is
// stopped (STOP with WAIT_FOR_THREAD_STOP) before it is destroyed, and the destructor still waits
// for the thread to end.
//
// One scanned item or one flush that raises does not end the loop (sync/pipeline/unit_failure.h):
// the failure is logged at ERROR, the item's change ends as a problem item (UNEXPECTED_ERROR) so that
// nothing stays pending, and the loop goes on with the next item. The engine's own stop requests
// still pass through.
//
// The loop never spins: a flush that ran out of time is followed by another no sooner than
// `minimum_flush_interval` seconds later (a stage that asks for a flush "now" but cannot release
// yet would otherwise run the loop at full speed), the stages' release decisions do not wait for
// items held while an executor works on them, and a change of the scanner's state wakes the loop so
// that stages waiting for an idle scanner release at once.
//
// Threads: the monitor thread runs the loop; executors of the opposite side call the echo write-back;
// any thread queries the logical item shadow; notification posters pause and resume; scanner
// threads call the status update.
//
// Locks of change detection, in the only order they are ever taken (a thread holding one takes only
// those below it; the debug-build lock-rank checker aborts on anything else):
//   monitor pipeline lock            `pipeline_lock_`, one per side (LockLevel::monitor_pipeline):
//                                    one scanned item, one flush or one echo write-back at a time
//   executor activity lock           asked by the hold rule under the pipeline lock
//   sync event queue lock            the pipeline's last stage puts events
//   item status tracker lock, then its pending tree lock
//                                    start / stop tracking of a change, under the pipeline lock
//   logical item shadow lock         shadow changes and queries, and the tracker's callbacks
//   notification center lock         posts: status and inconsistency notifications are posted by
//                                    the monitor thread holding no lock; the soft-pause handlers
//                                    run inside it
//   cloud monitor state-store lock
//   leaf locks                       `pause_notification_lock_` (LockLevel::leaf: taken inside the
//                                    soft-pause handlers), the held-items buffer, the native-id map
// The status is an atomic: the monitor thread and a scanner thread may recompute it at nearly the
// same time, and each posts only when its own exchange saw a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/control_status_change_handler.h"
#include "sync/core/event_filter_result.h"
#include "sync/core/executor_activity_view.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/native_state.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_event_queue_contract.h"
#include "sync/core/sync_side_monitor.h"
#include "sync/core/sync_thread.h"
#include "sync/monitor/logical_item_shadow.h"
#include "sync/monitor/lsis_native_state_builder.h"
#include "sync/monitor/native_item_change.h"
#include "sync/pipeline/fs_filter_pipeline.h"
#include "sync/scanner/fs_scanner.h"
#include "sync/scanner/monitor_pause_reason.h"
#include "util/debug.h"
#include "util/lock_rank.h"
#include "util/multievent.h"

namespace quarn {

class ItemState;

struct FSMonitorArguments {
  std::string adapter_id;
  const LastSyncItemStore& last_sync_item_store;
  SyncEventQueueContract& sync_event_queue;
  ExecutorActivityView& executor_activity;
  StateStore& state_store;
  ItemID root_item_id;
  std::unique_ptr<NativeIDItemIDMapper> id_mapper;
  // The side's item states as native states, for the shadow built from the last-sync store.
  ItemStateToNativeState to_native_state;
  // The notification types that soft-pause this kind of monitor (the cloud monitor's: communication
  // and authentication status changes).
  std::vector<StatusNotificationType> pause_or_resume_notifications;
  // Seconds on a monotonic clock (default `monotonic_counter`); the pipeline's flush times use it.
  std::function<double()> clock;
  // The UTC time of a scanned item's processing (default the system clock).
  std::function<UtcTime()> utc_now;
  double minimum_flush_interval = 0.075;
};

// The result of the modification test.
struct ScannedItemModification {
  bool is_modification = false;
  bool is_create = false;
};

class FSMonitor : public SyncControlFSM, public ControlStatusChangeHandler, public LogicalItemShadow,
                  public SyncSideMonitor, public DebugComponent {
 public:
  ~FSMonitor() override;

  const std::string& adapter_id() const { return adapter_id_; }
  const std::string& adapter_name() const { return adapter_name_; }

  // Builds the shadow from the last-sync store, the pipeline and the scanner; once.
  void initialize();

  // SyncSideMonitor: the engine core's look-ups are the logical item shadow's.
  bool has_work() const override;
  std::string get_path_for_item_id(const ItemID& item_id) const override {
    return LogicalItemShadow::get_path_for_item_id(item_id);
  }
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override {
    return LogicalItemShadow::native_id_for_item_id(item_id);
  }
  using LogicalItemShadow::get_all_native_states_by_parent_id_and_name;
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const override {
    return LogicalItemShadow::get_all_native_states_by_parent_id_and_name(parent_item_id, name);
  }

  std::string_view monitor_status() const;
  // The shadow's states (the item-status initialiser reads them).
  std::vector<NativeStatePtr> native_states() const { return LogicalItemShadow::native_states(); }
  // Does nothing here; the drive's cloud monitor loads its folders.
  virtual void set_file_system_state() {}

  // The echo write-back of an executor's change, under the pipeline lock. The cloud monitor takes the
  // change's sequence id; the local side passes none.
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr native_state,
                                                                     std::optional<std::int64_t> sequence_id);
  // Whether the shadow held the item (only then is every stage told).
  bool modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                         std::optional<std::int64_t> sequence_id);

  // Recomputes the status and posts `MonitorStatusChangedNotification` on a change; also the scanner's
  // status-changed callback.
  void update_monitor_state_if_needed();

  // Whether the monitor thread runs (for the control thread and tests).
  bool has_running_thread() const { return execution_thread_ && execution_thread_->is_alive(); }
  // Rounds of the loop so far (for diagnostics and tests).
  std::uint64_t loop_turns() const { return loop_turns_.load(std::memory_order_relaxed); }
  // The gate's closing reasons now.
  std::set<std::string> gate_reasons() const { return monitor_execution_should_continue_.reasons(); }

  std::optional<DebugMap> _debug_get_subcomponents() const override;
  std::optional<DebugMap> _debug_are_subcomponents_dirty() const override;

 protected:
  explicit FSMonitor(FSMonitorArguments arguments);

  // ---- Supplied by each monitor.
  virtual std::unique_ptr<FSFilterPipeline> create_filter_pipeline() = 0;
  virtual std::unique_ptr<FSScanner> create_scanner() = 0;

  // ---- Hooks (base behaviour in the source).
  virtual std::unique_ptr<TreeNativeStateBuilder<ItemID>> create_initial_tree_native_state_builder();
  // Builds the shadow and the map at `initialize` (by default from the last-sync store's tree).
  virtual void build_logical_item_shadow();
  virtual void start_scanner() { scanner_->start(); }
  virtual void track_scanned_item(const ScannedItem& /*scanned_item*/) {}
  virtual bool place_scanned_item_on_hold_if_pending_change_exists(const ScannedItemPtr& scanned_item);
  virtual ScannedItemModification does_scanned_item_represent_a_modification(const ScannedItem& scanned_item);
  virtual NativeStatePtr native_state_from_scanned_item(const ScannedItem& scanned_item);
  virtual NativeStatePtr old_native_state_from_deleted_scanned_item(const ScannedItem& scanned_item);
  virtual NativeItemChangePtr scanned_item_to_native_item_change(const ScannedItem& scanned_item, bool is_create,
                                                                 UtcTime pipeline_time);
  virtual void process_modified_item(EventFilterResult& result, const ScannedItemPtr& scanned_item, bool is_create,
                                     UtcTime pipeline_time);
  virtual void update_shadow_with_change_from_source(const NativeItemChange& item_change);
  // The echo write-back itself; the caller holds the pipeline lock.
  virtual std::shared_ptr<const ItemState> create_native_state_from_opposite_locked(
      NativeStatePtr native_state, std::optional<std::int64_t> sequence_id);
  virtual bool modify_native_state_from_opposite_locked(const NativeID& native_id,
                                                        const NativeStateChanges& updated_fields,
                                                        std::optional<std::int64_t> sequence_id);

  // The stage before the pipeline, for `FSFilterPipeline`: the scanner's work that later stages wait
  // for (not the items it holds for executors).
  std::function<bool()> scanner_work_for_later_stages() const;
  // The status-changed callback a subclass gives its scanner.
  FSScanner::StatusChangedCallback scanner_status_changed_callback() {
    return [this] { on_scanner_status_changed(); };
  }

  // Whether `initialize` built the scanner (notices may come before).
  bool has_scanner() const { return scanner_ != nullptr; }
  FSFilterPipeline& filter_pipeline() const { return *filter_pipeline_; }
  FSScanner& scanner() const { return *scanner_; }
  SyncEventQueueContract& sync_event_queue() const { return sync_event_queue_; }
  ExecutorActivityView& executor_activity() const { return executor_activity_; }
  StateStore& state_store() const { return state_store_; }
  const LastSyncItemStore& last_sync_item_store() const { return last_sync_item_store_; }
  const ItemID& root_item_id() const { return root_item_id_; }
  Multievent& monitor_execution_should_continue() { return monitor_execution_should_continue_; }
  double now() const { return clock_(); }

  // SyncControlFSM.
  void on_start(const SyncControlFlags& control_flags) override;
  void on_pause(const SyncControlFlags& control_flags) override;
  void on_resume(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;
  // ControlStatusChangeHandler.
  void on_soft_pause() override;
  void on_soft_resume() override;
  // The scanner's status changed (scanner threads): recompute the status and let the loop flush.
  virtual void on_scanner_status_changed();

 private:
  void run();
  void process_scanned_item(const ScannedItemPtr& scanned_item, EventFilterResult& result);
  void process_one_scanned_item(const ScannedItemPtr& scanned_item, EventFilterResult& result, UtcTime pipeline_time);
  // Logs the item's failure and ends the tracking of its change as a problem item.
  void report_failed_scanned_item(const ScannedItem& scanned_item, const std::string& failure);
  std::optional<double> next_wait(const EventFilterResult& result) const;
  void stop_and_wait_for_thread();

  const std::string adapter_id_;
  const std::string adapter_name_;
  const LastSyncItemStore& last_sync_item_store_;
  SyncEventQueueContract& sync_event_queue_;
  ExecutorActivityView& executor_activity_;
  StateStore& state_store_;
  const ItemID root_item_id_;
  const ItemStateToNativeState to_native_state_;
  const std::function<double()> clock_;
  const std::function<UtcTime()> utc_now_;
  const double minimum_flush_interval_;
  const bool scanner_inconsistency_handling_enabled_;

  bool initialized_ = false;  // set by initialize(), before any thread runs
  std::unique_ptr<FSFilterPipeline> filter_pipeline_;
  std::unique_ptr<FSScanner> scanner_;

  std::atomic<int> monitor_status_{0};  // an index into the MonitorStatus members below
  std::atomic<bool> execution_should_stop_{false};
  std::atomic<std::uint64_t> loop_turns_{0};
  RankedMutex pause_notification_lock_{LockLevel::leaf};  // orders pause requests against stop
  Multievent monitor_execution_should_continue_;           // the loop's gate
  RankedMutex pipeline_lock_{LockLevel::monitor_pipeline};
  std::shared_ptr<SyncThread> execution_thread_;  // changed by control only (serialised)
  std::optional<double> last_flush_at_;           // the monitor thread's own
  // The change of the scanned item being handled once its tracking has started (under the pipeline
  // lock, on the monitor thread): a failure of the item ends its tracking.
  NativeItemChangePtr change_under_way_;
};

}  // namespace quarn
