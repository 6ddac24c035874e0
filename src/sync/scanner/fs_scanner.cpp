/*
 * Gives scanners their shared base: a busy flag that reports its changes, a buffer of held items,
 * and a link to the notification center. A notification for this adapter passes through the link
 * to the virtual handler, which by default wakes a blocked read if the item is held. Both work
 * queries combine the flag with the buffer's state.
 */
#include "sync/scanner/fs_scanner.h"

#include <fmt/format.h>

#include "util/app_metric_sink.h"

namespace quarn {

FSScanner::FSScanner(std::string scanner_name, std::string adapter_id, ExecutorActivityView& executor_activity,
                     ItemID root_item_id, StatusChangedCallback status_changed_callback)
    : scanner_name_(std::move(scanner_name)),
      adapter_id_(std::move(adapter_id)),
      executor_activity_(executor_activity),
      root_item_id_(std::move(root_item_id)),
      status_changed_callback_(std::move(status_changed_callback)) {}

// Runs after the subclass part is gone, so a subclass whose overrides a notification could still
// reach must disconnect earlier; a repeated disconnect is harmless.
FSScanner::~FSScanner() { disconnect(); }

void FSScanner::connect() {
  if (subscription_) return;
  {
    // The owner is set before subscribing, so even the first delivery finds it.
    std::lock_guard lock(link_->mutex);
    link_->owner = this;
  }
  // The handler shares the link instead of capturing the scanner: a delivery that outlasts the
  // scanner still locks a live mutex and finds a null owner.
  std::shared_ptr<Link> link = link_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<ItemNoLongerInProgressNotification>(
      scanner_name_, [link](const ItemNoLongerInProgressNotification& notification) {
        std::lock_guard lock(link->mutex);
        FSScanner* owner = link->owner;
        if (owner == nullptr || notification.fs_adapter_id() != owner->adapter_id_) return;
        owner->handle_item_no_longer_in_progress(notification.item(), notification.completed());
      });
}

// Must not be called from inside the handler, which already holds the non-recursive link mutex.
void FSScanner::disconnect() {
  if (subscription_) {
    NotificationCenter::get_shared_instance().unsubscribe(scanner_name_, *subscription_);
    subscription_.reset();
  }
  std::lock_guard lock(link_->mutex);  // waits for a delivery under way
  link_->owner = nullptr;
}

// With one held item and an idle scanner this is true, while has_work_for_later_stages is false.
bool FSScanner::has_work() const {
  return is_busy() || held_items_.has_held_items() || held_items_.has_released_items();
}

bool FSScanner::has_work_for_later_stages() const { return is_busy() || held_items_.has_released_items(); }

void FSScanner::hold_scanned_item_for_pending_change_completion(const HoldKey& key, ScannedItemPtr scanned_item) {
  held_items_.hold(key, std::move(scanned_item));
}

void FSScanner::release_scanned_items_waiting_for_change_completion(const std::vector<HoldKey>& keys) {
  held_items_.release(keys);
}

void FSScanner::handle_item_no_longer_in_progress(const ExecutorItemKey& item, bool /*completed*/) {
  if (held_items_.is_holding(item)) return_immediately();
}

void FSScanner::set_has_work(bool has_work) {
  // The exchange lets one thread claim each change: if two set true on an idle scanner, the second
  // reads back true and makes no callback.
  const bool previous = has_work_.exchange(has_work, std::memory_order_acq_rel);
  if (previous != has_work && status_changed_callback_) status_changed_callback_();
}

std::optional<DebugMap> FSScanner::_debug_get_subcomponents() const {
  return DebugMap{{"maximum_blocking_time", DebugValue()},
                  {"_has_work", is_busy()},
                  {"_scanned_items_awaiting_pending_change_buffer", DebugValue(held_items_)}};
}

// The last two entries together are dirty exactly when has_work() holds.
std::optional<DebugMap> FSScanner::_debug_are_subcomponents_dirty() const {
  return DebugMap{{"maximum_blocking_time", false},
                  {"_has_work", is_busy()},
                  {"_scanned_items_awaiting_pending_change_buffer",
                   held_items_.has_held_items() || held_items_.has_released_items()}};
}

void FullScanSupport::record_full_scan_initiated(std::string_view reason, std::string_view fs_adapter_name) {
  record_app_metric(AppMetric{.metric_type = "FULL_SCAN_INITIATED",
                              .module = "fs_scanner_buffered",
                              .extra_tags = {{"reason", std::string(reason)},
                                             {"fs_adapter_name", std::string(fs_adapter_name)}}});
}

}  // namespace quarn
