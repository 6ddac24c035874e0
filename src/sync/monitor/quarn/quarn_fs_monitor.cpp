/*
 * Joins the shared monitor to the cloud scanner and to a database-backed state store. Scanned
 * items are recorded in the store and pass through the filter pipeline into sync events; changes
 * the engine makes itself are registered with the scanner as expected echoes. When the scanner
 * falls idle the feed position is saved, and once monitor and event queue are both idle the
 * store's transient rows are cleared. The store is guarded by `store_lock_`, and where the queue
 * lock is needed too it is taken first.
 */
#include "sync/monitor/quarn/quarn_fs_monitor.h"

#include <mutex>
#include <unordered_set>

#include <sqlite3.h>

#include "db_model/db_error.h"
#include "log/log.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue.h"
#include "sync/pipeline/reordering_native_event_builder.h"

namespace quarn {

namespace {
// Subscribing and unsubscribing must use the same name.
constexpr std::string_view kSubscriber = "QuarnFSMonitor";
}  // namespace

namespace {

// The cloud monitor is soft-paused while the service is offline or authentication has failed.
FSMonitorArguments with_soft_pause_notifications(FSMonitorArguments arguments) {
  // Replaces whatever the caller had set, and has to happen before the base constructor receives
  // the arguments.
  arguments.pause_or_resume_notifications = {StatusNotificationType::COMMUNICATION,
                                             StatusNotificationType::AUTHENTICATION};
  return arguments;
}

}  // namespace

// Each initializer moves a different part out of `arguments`. The store is opened with the member
// `monitor_db_path_`, because the argument's path has been moved from by then; that member must
// stay declared before `store_`.
QuarnFSMonitor::QuarnFSMonitor(QuarnFSMonitorArguments arguments)
    : FSMonitor(with_soft_pause_notifications(std::move(arguments.monitor))),
      api_(std::move(arguments.api)),
      monitor_db_path_(std::move(arguments.monitor_db_path)),
      filter_config_(arguments.filter_config),
      items_with_pending_sync_events_(std::move(arguments.items_with_pending_sync_events)),
      acquire_queue_lock_(std::move(arguments.acquire_queue_lock)),
      before_store_cleaning_(std::move(arguments.before_store_cleaning)),
      store_(std::make_unique<QuarnMonitorStateStore>(monitor_db_path_, std::move(arguments.codec))) {
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  // Subscribing comes last because the callbacks use the store. This one reacts just to this
  // adapter's queue running empty, one of the two moments at which cleaning is tried; the other is
  // a scanner status change.
  queue_subscription_ = center.subscribe<SyncEventQueueStateChangedNotification>(
      kSubscriber, [this](const SyncEventQueueStateChangedNotification& notification) {
        if (notification.fs_adapter_id() == adapter_id() && notification.is_empty()) {
          clear_monitor_state_store_if_needed();
        }
      });
  event_subscription_ = center.subscribe<SyncEventStateChangedNotification>(
      kSubscriber, [this](const SyncEventStateChangedNotification& notification) {
        std::lock_guard lock(store_lock_);
        store_->sync_event_changed_notification(notification);
      });
}

QuarnFSMonitor::~QuarnFSMonitor() { unsubscribe_all(); }

// Each subscription is emptied as it is given up, so a second call does nothing.
void QuarnFSMonitor::unsubscribe_all() {
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  if (queue_subscription_) center.unsubscribe(kSubscriber, *std::exchange(queue_subscription_, std::nullopt));
  if (event_subscription_) center.unsubscribe(kSubscriber, *std::exchange(event_subscription_, std::nullopt));
}

// The reorderer stands before the event builder, so events are built from changes already in an
// order the tree allows. It receives a function for the native states rather than a copy made now.
std::unique_ptr<FSFilterPipeline> QuarnFSMonitor::create_filter_pipeline() {
  std::vector<FSFilterPipeline::StageFactory> stages;
  ReordererOptions options{.buffer_wait_time = filter_config_.buffer_wait_time, .delete_takes_descendants = true};
  stages.push_back(ReorderingNativeEventBuilder::factory([this] { return native_states(); }, options, adapter_id()));
  stages.push_back(SyncEventBuilder::factory(adapter_id(), sync_event_queue(), id_mapper(), filter_config_));
  return std::make_unique<FSFilterPipeline>(scanner_work_for_later_stages(), stages);
}

void QuarnFSMonitor::track_scanned_item(const ScannedItem& scanned_item) {
  // Items of another kind are ignored, not treated as an error.
  const auto* item = dynamic_cast<const QuarnScannedItem*>(&scanned_item);
  if (item == nullptr) return;
  // The store keeps the item past this call: share a copy of the immutable record.
  auto shared = std::make_shared<const QuarnScannedItem>(item->scanned_item_type(), item->quarn_native_id(),
                                                         item->native_state(), item->sequence_id());
  std::lock_guard lock(store_lock_);
  store_->add_scanned_item(std::move(shared));
}

// The count rises after the base has handled the item, so an item whose handling throws is not
// counted.
void QuarnFSMonitor::process_modified_item(EventFilterResult& result, const ScannedItemPtr& scanned_item,
                                           bool is_create, UtcTime pipeline_time) {
  FSMonitor::process_modified_item(result, scanned_item, is_create, pipeline_time);
  item_change_count_.fetch_add(1);
}

// The new item's id is copied before the state is moved into the base. Without a sequence id no
// echo is registered.
std::shared_ptr<const ItemState> QuarnFSMonitor::create_native_state_from_opposite_locked(
    NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) {
  const NativeID native_id = native_state->native_id();
  std::shared_ptr<const ItemState> item_state =
      FSMonitor::create_native_state_from_opposite_locked(std::move(native_state), sequence_id);
  if (sequence_id) quarn_scanner().register_echoback_create(std::get<QuarnNativeID>(native_id), *sequence_id);
  return item_state;
}

// Registers an expected echo only when the base held the item and a sequence id is known. The echo
// goes to the store as well as to the running scanner, because `scanner_arguments` gives a new
// scanner the store's pending modifications.
bool QuarnFSMonitor::modify_native_state_from_opposite_locked(const NativeID& native_id,
                                                              const NativeStateChanges& updated_fields,
                                                              std::optional<std::int64_t> sequence_id) {
  QLOG_INFO("modifying native_state for id {}: {} (seq_id: {})", quarn::to_string(native_id),
            updated_fields_to_json(updated_fields), sequence_id ? std::to_string(*sequence_id) : "None");
  const bool held = FSMonitor::modify_native_state_from_opposite_locked(native_id, updated_fields, sequence_id);
  if (held && sequence_id) {
    const QuarnNativeID& quarn_id = std::get<QuarnNativeID>(native_id);
    {
      // Released before the scanner is called, so the store lock is not held during that call.
      std::lock_guard lock(store_lock_);
      store_->add_echoback_modification(quarn_id, *sequence_id, updated_fields);
    }
    quarn_scanner().register_echoback_modification(quarn_id, sequence_id, updated_fields);
  }
  return held;
}

// The scanner enters recovery before the execution event is set, so a monitor that continues
// because of it finds the recovery already begun.
void QuarnFSMonitor::start_palisor_change_failure_recovery(const QuarnNativeID& native_id) {
  quarn_scanner().start_palisor_change_failure_recovery(native_id);
  monitor_execution_should_continue().set(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
}

// Does nothing for a missing id or an id of another kind.
void QuarnFSMonitor::start_palisor_change_failure_recovery(const std::optional<NativeID>& old_native_id) {
  if (old_native_id && std::holds_alternative<QuarnNativeID>(*old_native_id))
    start_palisor_change_failure_recovery(std::get<QuarnNativeID>(*old_native_id));
}

// Saves the position, lets the base react, then tries to clean the store. The position is saved
// only when the scanner has no work left; while it is busy, the stored one stays behind.
void QuarnFSMonitor::on_scanner_status_changed() {
  if (!scanner().has_work()) {
    // Read before the store lock is taken, so the scanner is not called under it.
    const std::optional<std::string> position = quarn_scanner().stream_position();
    std::lock_guard lock(store_lock_);
    try {
      store_->persist_monitor_state(position);
    } catch (const SQLiteError& error) {
      // A full disk: the position stays where it was stored last (the feed is read again from there
      // after a restart) and is saved at the next idle moment; the database has paused sync.
      if (error.primary_code() != SQLITE_FULL) throw;
      QLOG_WARNING("The feed position could not be saved: {}", error.what());
    }
  }
  FSMonitor::on_scanner_status_changed();
  clear_monitor_state_store_if_needed();
}

// Drops transient rows that no pending work needs. Idleness is tested first without the queue
// lock, as a cheap way out, and again further down, because work can arrive while the locks are
// taken and the ids collected.
void QuarnFSMonitor::clear_monitor_state_store_if_needed() {
  if (!has_scanner() || has_work() || sync_event_queue().has_work()) return;
  // The queue stays locked until the store is cleared: an event handed to it after its items are
  // read would otherwise lose its item's rows. Its lock ranks above the store's, so it comes first.
  std::unique_lock<RankedRecursiveMutex> queue_lock;
  if (acquire_queue_lock_) queue_lock = acquire_queue_lock_();
  // Collects the items whose rows must survive: those with pending sync events and those whose
  // echoes are still awaited. The set removes duplicates, so an item in both groups is kept once;
  // item ids of other kinds are passed over.
  std::unordered_set<QuarnNativeID> preserved;
  if (items_with_pending_sync_events_) {
    for (const ItemID& item_id : items_with_pending_sync_events_()) {
      if (const auto* quarn_id = std::get_if<QuarnNativeID>(&item_id)) preserved.insert(*quarn_id);
    }
  }
  for (const QuarnNativeID& native_id : quarn_scanner().items_with_pending_echoback_modifications()) {
    preserved.insert(native_id);
  }
  // Repeats the test after the ids were read: if events have arrived since the first one, the set
  // may be out of date, so cleaning waits for a later idle moment.
  if (sync_event_queue().has_work()) return;
  if (before_store_cleaning_) before_store_cleaning_();
  std::lock_guard lock(store_lock_);
  // New events reach the queue only through this monitor's pipeline: its idleness is enough.
  if (has_work()) return;
  // For example, with A awaiting an echo and B in a pending event, the store is told to preserve A
  // and B.
  store_->clear_transient_data(preserved);
}

// Gathers the stored state inside one `with_state_store` call, so position, scanned items, echoes
// and sequence ids are read together. The shadow is passed as a look-up instead, asked whenever
// the scanner needs it; it captures this monitor, which must outlive the scanner's use of it.
QuarnFSScannerArguments QuarnFSMonitor::scanner_arguments(
    std::string scanner_name, std::shared_ptr<const OlvecNativeStateSource> olvec_native_states,
    const QuarnOlvecStreamOptions& stream_options, double max_olvec_timeout_while_awaiting_pending_changes) {
  return with_state_store([&](QuarnMonitorStateStore& store) {
    return QuarnFSScannerArguments{
        .scanner_name = std::move(scanner_name),
        .adapter_id = adapter_id(),
        .executor_activity = executor_activity(),
        .root_item_id = root_item_id(),
        .status_changed_callback = scanner_status_changed_callback(),
        .monitor_execution_event = monitor_execution_should_continue(),
        .stream = std::make_shared<QuarnOlvecStream>(api(), store.olvec_stream_position(),
                                                     std::move(olvec_native_states), stream_options),
        .initial_scanned_items = store.scanned_items(),
        .pending_echoback_modifications = store.pending_echoback_modifications(),
        .sequence_ids = store.sequence_ids(),
        .lock_items = store.quarn_lock_items(),
        .shadow = [this](const NativeID& native_id) { return get_native_state(native_id); },
        .max_olvec_timeout_while_awaiting_pending_changes = max_olvec_timeout_while_awaiting_pending_changes,
    };
  });
}

}  // namespace quarn
