#include "sync/scanner/local/morvik/morvik_local_fs_scanner.h"

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "util/path_components.h"
#include "util/sync_root.h"

namespace quarn {

namespace {

std::string sync_root_vpath(const std::optional<std::string>& given) {
  if (given) return *given;
  return "/" + split_last_component(without_trailing_separators(get_sync_root_sys_path())).second;
}

}  // namespace

MorvikLocalFSScanner::MorvikLocalFSScanner(MorvikLocalFSScannerArguments arguments)
    : LocalFSScanner("MorvikLocalFSScanner", std::move(arguments.adapter_id), *arguments.executor_activity,
                     std::move(arguments.root_item_id), std::move(arguments.status_changed_callback)),
      state_store_(*arguments.state_store),
      fle_source_(std::move(arguments.fle_source)),
      path_filter_(PathFilterDirection::EXCLUDE_NOT_UNDER, sync_root_vpath(arguments.sync_root_vpath)),
      hwm_filter_(state_store_.high_water_mark_state()),
      native_state_builder_(std::nullopt, std::move(arguments.syncability_rule)) {
  quarn_assert(fle_source_ != nullptr, "The drive mode's local scanner reads the drive's events");
}

MorvikLocalFSScanner::~MorvikLocalFSScanner() { disconnect(); }

void MorvikLocalFSScanner::return_immediately() { fle_source_->interrupt(); }

void MorvikLocalFSScanner::hand_out_first(std::vector<std::shared_ptr<const MorvikLocalScannedItem>> items) {
  if (items.empty()) return;
  {
    std::lock_guard lock(first_mutex_);
    first_.insert(first_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // A wait for the next event ends, so the items go out now.
  fle_source_->interrupt();
}

void MorvikLocalFSScanner::complete_dropped(const MorvikFileLevelEvent& event) {
  if (!hwm_filter_.filter(event)) return;  // processed before the restart: the store holds it
  const TrackingNumber tracking_number = TrackingNumber::create();
  state_store_.start_tracking_fle(tracking_number, event.event_id);
  state_store_.discard_fle(tracking_number);
}

ScannedItemPtr MorvikLocalFSScanner::get_next_scanned_item(std::optional<double> timeout) {
  std::shared_ptr<const MorvikLocalScannedItem> first;
  {
    std::lock_guard lock(first_mutex_);
    if (!first_.empty()) {
      first = std::move(first_.front());
      first_.pop_front();
    }
  }
  if (first) {
    enter_busy_state();
    return first;
  }
  while (true) {
    if (fle_source_->empty()) enter_idle_state();
    std::optional<MorvikFileLevelEvent> event =
        fle_source_->get(timeout ? std::optional<Seconds>(Seconds(*timeout)) : std::nullopt);
    if (!event) return nullptr;
    std::optional<MorvikFileLevelEvent> kept = path_filter_.filter(*event);
    if (!kept) {
      complete_dropped(*event);
      continue;
    }
    kept = hwm_filter_.filter(std::move(*kept));
    if (!kept) continue;
    enter_busy_state();
    std::shared_ptr<const MorvikLocalScannedItem> item = scanned_item_from(*kept);
    if (!item) {
      QLOG_WARNING("Dropping FLE {}: neither its old nor its new node names an item", kept->event_id);
      complete_dropped(*kept);
      continue;
    }
    return item;
  }
}

std::shared_ptr<const MorvikLocalScannedItem> MorvikLocalFSScanner::scanned_item_from(
    const MorvikFileLevelEvent& event) const {
  std::shared_ptr<const LocalNativeState> new_state;
  std::shared_ptr<const LocalNativeState> old_state;
  if (event.new_node) new_state = native_state_builder_.native_state_from_node_metadata(*event.new_node);
  if (event.old_node) old_state = native_state_builder_.native_state_from_node_metadata(*event.old_node);
  if (!new_state && !old_state) return nullptr;
  if (new_state) {
    return std::make_shared<const MorvikLocalScannedItem>(ScannedItemType::NEW_STATE, new_state->local_native_id(),
                                                          new_state, event.new_node->vpath, old_state, event.event_id);
  }
  return std::make_shared<const MorvikLocalScannedItem>(ScannedItemType::DELETED_STATE, old_state->local_native_id(),
                                                        nullptr, event.old_node->vpath, old_state, event.event_id);
}

}  // namespace quarn
