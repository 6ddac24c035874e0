/*
 * Collects completed files in a set under the mutex and hands the whole set over when recording
 * ends. The filter and the notification both run outside the lock.
 */
#include "sync/sync_progress/sync_completed_calculator.h"

#include <mutex>
#include <utility>

#include "conf/configuration.h"
#include "util/notification_center.h"

namespace quarn {

void SyncCompletedCalculator::start_recording_completed_items() {
  std::lock_guard guard(mutex_);
  completed_items_.clear();
}

void SyncCompletedCalculator::add_successfully_synced_item(const std::string& item_id, const std::string& fs_id,
                                                           const std::string& filename, std::string_view event_type) {
  if (filter_fn_ && !filter_fn_(item_id, fs_id, filename, event_type)) return;
  std::lock_guard guard(mutex_);
  // A file already in the set keeps its first record, even if the new name or event type differs.
  completed_items_.insert(CompletedItem{item_id, fs_id, filename, std::string(event_type)});
}

void SyncCompletedCalculator::end_recording_completed_items() {
  CompletedItems completed;
  {
    std::lock_guard guard(mutex_);
    // Empties the set even when the alert is off, and before the post, so a handler may call
    // `completed_items`.
    completed.swap(completed_items_);
  }
  if (!completed.empty() && Configuration::get_shared_instance().get_bool("desktop_alert.sync_complete_notification")) {
    NotificationCenter::get_shared_instance().notify(SyncCompleteUserNotification(std::move(completed)));
  }
}

CompletedItems SyncCompletedCalculator::completed_items() const {
  std::lock_guard guard(mutex_);
  return completed_items_;
}

}  // namespace quarn
