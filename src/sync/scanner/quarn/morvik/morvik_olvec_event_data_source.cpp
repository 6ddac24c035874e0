/*
 * Feeds the scanner from the cloud event stream: events that may alter the root folder start a
 * listing through the delegate, and item events pass the filter, the builder and the recent cache
 * on their way out. A stream reset is kept as state in pending_reset_, so get_next_scanned_item
 * first retries or waits for it and goes on to the base's feed only once it is cleared. That state
 * belongs to the monitor thread and takes no lock; only the wait's flag is shared with other
 * threads.
 */
#include "sync/scanner/quarn/morvik/morvik_olvec_event_data_source.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

void record_move_metric(std::string_view metric) {
  record_app_metric(AppMetric{.metric_type = std::string(metric),
                              .module = std::string(MorvikOlvecEventDataSource::kMetricModule)});
}

// Keeps 0 <= initial_delay <= maximum_delay: -1 and 60 become 0 and 60, and 5 and 2 become 5 and
// 5.
StreamResetRetryOptions with_defaults(StreamResetRetryOptions options) {
  if (!options.clock) options.clock = monotonic_counter;
  options.initial_delay = std::max(0.0, options.initial_delay);
  options.maximum_delay = std::max(options.initial_delay, options.maximum_delay);
  return options;
}

}  // namespace

// The base gets delegate.base without a move because the whole delegate is moved into
// morvik_delegate_ afterwards. reset_delay_ may read reset_retry_ since that member is declared,
// and so initialised, before it.
MorvikOlvecEventDataSource::MorvikOlvecEventDataSource(MorvikOlvecEventDataSourceArguments arguments)
    : OlvecEventDataSource(std::move(arguments.stream), arguments.monitor_execution_event,
                           std::move(arguments.builder), arguments.delegate.base, std::move(arguments.shadow),
                           std::move(arguments.control_event_options)),
      morvik_delegate_(std::move(arguments.delegate)),
      event_filter_(std::move(arguments.event_filter)),
      recent_cache_(std::move(arguments.recent_cache)),
      user_id_(arguments.user_id ? std::move(arguments.user_id)
                                 : std::function<std::optional<std::string>()>(
                                       [] { return get_preference(PreferenceKey::USER_ID).text(); })),
      reset_retry_(with_defaults(std::move(arguments.reset_retry))),
      reset_delay_(reset_retry_.initial_delay) {}

// The thread has to end here, while this class's members and overrides still exist; by the time
// the base destructor runs they are gone.
MorvikOlvecEventDataSource::~MorvikOlvecEventDataSource() { end_olvec_thread(); }

// ---- Root-folder listings

void MorvikOlvecEventDataSource::handle_olvec_event(const QuarnOlvecEvent& event) {
  if (!should_trigger_root_folder_scan(event)) return;
  QLOG_DEBUG("Olvec event ({}) is triggering a scan of the root folder", event.to_string());
  morvik_delegate_.initiate_folder_scan({QuarnFolderScanInfo{std::string(kRootFolderId), 0}}, event.event_type(),
                                        QuarnFolderScanCategory::ROOT_FOLDER);
}

bool MorvikOlvecEventDataSource::should_trigger_root_folder_scan(const QuarnOlvecEvent& event) const {
  if (!event.can_affect_root_folder_contents()) return false;
  if (event.event_type() != ItemOlvecEventType::ITEM_MOVE) return true;
  const auto* item_event = dynamic_cast<const QuarnItemOlvecEvent*>(&event);
  // A move that is not an item event cannot be put to the move rule, so it lists the root folder
  // to be on the cautious side.
  return item_event == nullptr || folder_move_triggers_root_folder_scan(*item_event);
}

bool MorvikOlvecEventDataSource::folder_move_triggers_root_folder_scan(const QuarnItemOlvecEvent& event) const {
  if (event.item_is_not_accessible_to_user(user_id_())) {
    record_move_metric("OLVEC_EVENT_MOVE_OUT_OF_TREE");
    return true;
  }
  const std::optional<std::string> parent_id = event.item_parent_id();
  if (!parent_id || parent_id->empty()) {
    record_move_metric("OLVEC_EVENT_MOVE_WITH_PARENT_NULL");
    return false;
  }
  if (*parent_id == kRootFolderId) {
    record_move_metric("OLVEC_EVENT_MOVE_INTO_ROOT_FOLDER");
    return true;
  }
  std::optional<NativeID> native_id;
  // The id from the event's native state is preferred; without one, the item id is taken as a
  // folder's id.
  if (const NativeStatePtr& state = event.native_state(); state && state->has_native_id()) {
    native_id = state->native_id();
  } else if (event.item_id()) {
    native_id = NativeID(QuarnNativeID(*event.item_id(), int{QuarnNativeItemType::FOLDER}));
  }
  // With no id or no shadow to ask, the folder counts as unknown and the root folder is listed.
  if (!native_id || !shadow() || shadow()(*native_id) == nullptr) {
    record_move_metric("OLVEC_EVENT_MOVE_ITEM_NOT_IN_SHADOW");
    return true;
  }
  record_move_metric("OLVEC_EVENT_MOVE_ITEM_IN_SHADOW");
  return false;
}

// ---- Item events

QuarnScannedItemPtr MorvikOlvecEventDataSource::process_item_olvec_event(const QuarnItemOlvecEvent& event) {
  if (!event_filter_->is_relevant_olvec_event(event)) return nullptr;
  QuarnScannedItemPtr item;
  try {
    item = builder().generate_quarn_scanned_item(event);
  } catch (const OlvecScannedItemBuildFailure& failure) {
    QLOG_WARNING("The scanned item of an Olvec event could not be built and the event is dropped ({}): {}",
                 failure.what(), event.to_string());
    return nullptr;
  }
  // A null item is returned but not stored, as there is no native id to store it under.
  if (item && recent_cache_) recent_cache_->store(item->quarn_native_id(), item);
  return item;
}

// ---- Stream resets

void MorvikOlvecEventDataSource::handle_realtime_out_of_date() {
  delegate().enter_busy_state();
  reset_stream(true);
}

void MorvikOlvecEventDataSource::reset_stream(bool then_rescan_known_folders) {
  // A rescan already owed survives a later reset that asks for none: pending true with a new false
  // stays true. Setting the retry time to the present drops any back-off still running, but not
  // the grown delay.
  pending_reset_ = pending_reset_.value_or(false) || then_rescan_known_folders;
  next_reset_at_ = reset_retry_.clock();
  attempt_reset();
}

void MorvikOlvecEventDataSource::attempt_reset() {
  // Read before the call, so the time a failing reset takes counts towards the delay.
  const double now = reset_retry_.clock();
  try {
    stream().reset();
  } catch (const std::exception& error) {
    QLOG_WARNING("Moving the Olvec stream to now failed; trying again in {} s: {}", reset_delay_, error.what());
    next_reset_at_ = now + reset_delay_;
    // With the defaults the delays after successive failures are 1, 2, 4, 8, 16, 32 and then 60
    // seconds.
    reset_delay_ = std::min(reset_delay_ * 2, reset_retry_.maximum_delay);
    // Doubling zero stays zero, so an initial delay of 0 gives one immediate retry and the maximum
    // delay after that.
    if (reset_delay_ <= 0) reset_delay_ = reset_retry_.maximum_delay;
    return;
  }
  const bool rescan = pending_reset_.value_or(false);
  pending_reset_.reset();
  reset_delay_ = reset_retry_.initial_delay;
  if (rescan) morvik_delegate_.rescan_known_folders();
}

DataSource::Result MorvikOlvecEventDataSource::get_next_scanned_item() {
  if (pending_reset_) {
    if (reset_retry_.clock() >= next_reset_at_) attempt_reset();
    // Checked again because the attempt just above may have cleared it. After the wait nothing is
    // returned and the retry is left to the next call, so an interrupted caller gets control back
    // at once.
    if (pending_reset_) {
      wait_for(next_reset_at_ - reset_retry_.clock());
      return none();
    }
  }
  return OlvecEventDataSource::get_next_scanned_item();
}

void MorvikOlvecEventDataSource::wait_for(double seconds) {
  if (seconds <= 0) return;
  if (reset_retry_.wait) {
    reset_retry_.wait(seconds);
    return;
  }
  std::unique_lock lock(wait_mutex_);
  // The flag makes an interruption stick: one that comes before the wait starts ends it
  // immediately, and spurious wake-ups do not. It is cleared afterwards so that it ends one wait
  // only.
  wait_condition_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return wait_interrupted_; });
  wait_interrupted_ = false;
}

void MorvikOlvecEventDataSource::interrupt_wait() {
  std::lock_guard guard(wait_mutex_);
  wait_interrupted_ = true;
  wait_condition_.notify_all();
}

}  // namespace quarn
