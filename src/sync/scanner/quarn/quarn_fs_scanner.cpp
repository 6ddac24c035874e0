/*
 * Each call for an item walks the source slots in order, takes the first answer that is not
 * "exhausted", and lays pending echo-backs over the item on its way out. Requests for a recovery
 * or a control-event listing are left in a queue or a field, and the monitor's execution event is
 * set so that the next call finds them. The timeout of the current call is kept in a member,
 * because the sources read it back through the delegate while they are being asked.
 */
#include "sync/scanner/quarn/quarn_fs_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/scanner/monitor_pause_reason.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {
// The enum's order is the order of the walk, and its values index `sources_`, so a new key also
// needs a larger array.
constexpr std::size_t index_of(QuarnDataSourceKey key) { return static_cast<std::size_t>(key); }
}  // namespace

QuarnFSScanner::QuarnFSScanner(QuarnFSScannerArguments arguments)
    : FSScanner(std::move(arguments.scanner_name), std::move(arguments.adapter_id), arguments.executor_activity,
                std::move(arguments.root_item_id), std::move(arguments.status_changed_callback)),
      monitor_execution_event_(arguments.monitor_execution_event),
      stream_(std::move(arguments.stream)),
      lock_items_(arguments.lock_items),
      shadow_(std::move(arguments.shadow)),
      max_olvec_timeout_while_awaiting_pending_changes_(arguments.max_olvec_timeout_while_awaiting_pending_changes),
      sequence_ids_(std::move(arguments.sequence_ids)),
      echobacks_(std::move(arguments.pending_echoback_modifications)) {
  auto recovery = std::make_unique<PalisorChangeFailureRecoveryDataSource>(shadow_);
  // A plain pointer into the slot, since `start_recovery` is not part of `DataSource`; it is set
  // to null when the slot is dropped.
  recovery_ = recovery.get();
  sources_[index_of(QuarnDataSourceKey::PALISOR_CHANGE_FAILURE_RECOVERY)] = std::move(recovery);
  sources_[index_of(QuarnDataSourceKey::INITIAL_ITEMS)] =
      std::make_unique<IterDataSource>(std::move(arguments.initial_scanned_items));
  sources_[index_of(QuarnDataSourceKey::PENDING_CHANGES)] = std::make_unique<PendingChangesDataSource>(held_items());
}

QuarnFSScanner::~QuarnFSScanner() { end_olvec_thread(); }

QuarnFSScannerDelegate QuarnFSScanner::delegate() {
  // `initiate_scan` runs at once on the caller's thread, while the control-event variant just
  // records a request for the monitor thread.
  return QuarnFSScannerDelegate{
      .initiate_scan = [this](std::string_view reason) { initiate_scan(reason); },
      .initiate_scan_for_control_event = [this](std::string_view reason) { request_scan_for_control_event(reason); },
      .enter_busy_state = [this] { enter_busy_state(); },
      .enter_idle_state = [this] { enter_idle_state(); },
      .timeout = [this] { return blocking_timeout(); },
  };
}

void QuarnFSScanner::set_scan_buffer_data_source(std::unique_ptr<DataSource> source) {
  sources_[index_of(QuarnDataSourceKey::SCAN_BUFFER)] = std::move(source);
}

void QuarnFSScanner::set_olvec_data_source(std::unique_ptr<OlvecEventDataSource> source) {
  olvec_ = source.get();
  sources_[index_of(QuarnDataSourceKey::OLVEC)] = std::move(source);
}

void QuarnFSScanner::start() {
  QLOG_DEBUG("Received start command");
  // Busy in both branches: even without a listing, the stored items and the feed still have to be
  // worked through.
  enter_busy_state();
  if (const auto position = stream_->stream_position()) {
    QLOG_INFO("Quarn scanner is starting without doing a full-scan, instead using current olvec stream position {}",
              *position);
    record_app_metric(AppMetric{.metric_type = std::string(FULL_SCAN_AVOIDED),
                                .module = "quarn_fs_scanner_buffered",
                                .extra_tags = {{"full_scan_reason", std::string(FSScannerFullScanReason::STARTUP)}}});
  } else {
    initiate_scan(FSScannerFullScanReason::STARTUP);
  }
}

void QuarnFSScanner::stop() {
  QLOG_DEBUG("Received stop command");
  stream_->stop();
  FSScanner::stop();
}

void QuarnFSScanner::return_immediately() {
  QLOG_DEBUG("Received return immediately command");
  // The stream is told first, then the execution event is set, so neither a feed read nor the
  // closed event keeps the monitor waiting.
  stream_->return_immediately();
  monitor_execution_event_.set(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
}

// While items are held, the wait is capped, because a released item is handed out only at a later
// call. With a cap of 2.0, a default of 30 gives 2.0, a default of 1 stays 1, and no limit becomes
// 2.0; with nothing held the default passes unchanged.
std::optional<double> QuarnFSScanner::blocking_timeout() const {
  if (!held_items().has_held_items()) return default_timeout_;
  if (!default_timeout_) return max_olvec_timeout_while_awaiting_pending_changes_;
  return std::min(*default_timeout_, max_olvec_timeout_while_awaiting_pending_changes_);
}

void QuarnFSScanner::request_scan_for_control_event(std::string_view reason) {
  {
    std::lock_guard guard(control_mutex_);
    // A second request before the monitor thread's next call replaces the first, so one listing
    // runs, under the later reason.
    requested_control_event_scan_ = std::string(reason);
  }
  // Wake the monitor thread, which starts the listing at its next call.
  monitor_execution_event_.set(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
  stream_->return_immediately();
}

void QuarnFSScanner::run_requested_control_event_scan() {
  std::optional<std::string> reason;
  {
    std::lock_guard guard(control_mutex_);
    // The swap reads and clears the request in one step under the lock. The listing starts after
    // the lock is released, so a new request can be recorded while it is being set up.
    reason.swap(requested_control_event_scan_);
  }
  if (reason) initiate_scan_for_control_event(*reason);
}

ScannedItemPtr QuarnFSScanner::get_next_scanned_item(std::optional<double> timeout) {
  default_timeout_ = timeout;
  // Before the walk, so that this same call already sees the sources as the new listing left them.
  run_requested_control_event_scan();
  QuarnScannedItemPtr item;
  for (auto& source : sources_) {
    if (!source || !source->is_active()) continue;
    DataSource::Result result = source->get_next_scanned_item();
    if (result.next == DataSource::Next::Exhausted) {
      // The raw pointers are cleared before `reset` destroys the source they point to.
      if (source.get() == olvec_) olvec_ = nullptr;
      if (source.get() == recovery_) recovery_ = nullptr;
      source.reset();
      continue;
    }
    item = std::move(result.item);
    break;
  }
  if (!item) return nullptr;
  // Whichever source the item came from, a hold under the same native id ends here.
  held_items().remove(item->native_id());
  return apply_pending_echobacks(std::move(item));
}

QuarnScannedItemPtr QuarnFSScanner::apply_pending_echobacks(QuarnScannedItemPtr item) {
  // Held to the end, so that no executor can add an echo-back between the overlay and the trimming
  // of the queue.
  std::lock_guard guard(*sequence_ids_.lock());
  const auto found = echobacks_.find(item->quarn_native_id());
  if (found == echobacks_.end() || found->second.empty()) return item;
  if (item->is_deleted_state()) {
    echobacks_.erase(found);
    return item;
  }
  auto& queue = found->second;
  const std::optional<std::int64_t> sequence_id = item->sequence_id();
  const NativeStatePtr& original = item->native_state();
  if (!original) return item;
  NativeStatePtr state = original;
  for (const auto& [modification_sequence_id, fields] : queue) {
    // For an item with sequence id 5 and echo-backs 4, 5 and 7, the item already includes 4, so 5
    // and 7 are laid over it. An item without a sequence id gets all of them.
    if (sequence_id && *sequence_id > modification_sequence_id) continue;
    state = state->copy_with_changes(fields);
    // At equal ids the item should already show the engine's change, so a difference is logged;
    // the overlaid state is used all the same.
    if (sequence_id && *sequence_id == modification_sequence_id && !(*state == *original)) {
      QLOG_WARNING("matching seq_id, w/ diffs {}:\n\t\t new_state: {}\n\t\t old_state: {}",
                   updated_fields_to_json(fields), state->to_string(), original->to_string());
    }
  }
  auto result = std::make_shared<const QuarnScannedItem>(item->scanned_item_type(), item->quarn_native_id(),
                                                         std::move(state), sequence_id);
  // In the example above 4 and 5 leave the queue and 7 stays for later items. Without a sequence
  // id nothing shows what the item has caught up with, so the queue is kept whole.
  if (sequence_id) {
    while (!queue.empty() && queue.front().first <= *sequence_id) queue.pop_front();
    if (queue.empty()) echobacks_.erase(found);
  }
  return result;
}

void QuarnFSScanner::register_echoback_create(const QuarnNativeID& native_id, std::int64_t sequence_id) {
  sequence_ids_.set(native_id, sequence_id);
}

void QuarnFSScanner::register_echoback_modification(const std::optional<QuarnNativeID>& native_id,
                                                    std::optional<std::int64_t> sequence_id,
                                                    const std::optional<NativeStateChanges>& updated_fields) {
  if (!native_id || !sequence_id || !updated_fields) {
    throw ValueError(fmt::format("An echo-back needs a native id, a sequence id and fields (native id {}, "
                                 "sequence id {}, fields {})",
                                 native_id ? quarn::to_string(*native_id) : "None",
                                 sequence_id ? std::to_string(*sequence_id) : "None", updated_fields ? "given" : "None"));
  }
  std::lock_guard guard(*sequence_ids_.lock());
  // Appended in the order of the calls; the trimming works from the front and stops at the first
  // id above the item's.
  echobacks_[*native_id].emplace_back(*sequence_id, *updated_fields);
}

void QuarnFSScanner::start_palisor_change_failure_recovery(const QuarnNativeID& native_id) {
  if (recovery_ != nullptr) recovery_->start_recovery(native_id);
  monitor_execution_event_.set(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
}

std::set<QuarnNativeID> QuarnFSScanner::items_with_pending_echoback_modifications() const {
  std::lock_guard guard(*sequence_ids_.lock());
  std::set<QuarnNativeID> ids;
  for (const auto& [id, queue] : echobacks_) {
    if (!queue.empty()) ids.insert(id);
  }
  return ids;
}

void QuarnFSScanner::end_olvec_thread() {
  // Null when no feed source was set or it was dropped, which makes this call harmless in the
  // destructor too.
  if (olvec_ != nullptr) olvec_->end_olvec_thread();
}

}  // namespace quarn
