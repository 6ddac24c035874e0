// The files completed in the current busy period, for the sync-complete alert: recording starts
// with the period, every successfully synced file the filter keeps is added once (same item id and
// side), and the end of the period posts SyncCompleteUserNotification when
// `desktop_alert.sync_complete_notification` is on and anything was completed.
//
// Used by the progress manager from the posting threads of its notifications; `mutex_` (level
// leaf) guards the set and is released before the notification is posted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sync/sync_progress/sync_complete_user_notification.h"
#include "util/lock_rank.h"

namespace quarn {

class SyncCompletedCalculator {
 public:
  // Keep the item or not, from (item id, side, name, event type).
  using Filter = std::function<bool(const std::string& item_id, const std::string& fs_id, const std::string& filename,
                                    std::string_view event_type)>;

  explicit SyncCompletedCalculator(Filter filter_fn = {}) : filter_fn_(std::move(filter_fn)) {}
  SyncCompletedCalculator(const SyncCompletedCalculator&) = delete;
  SyncCompletedCalculator& operator=(const SyncCompletedCalculator&) = delete;

  void start_recording_completed_items();
  void add_successfully_synced_item(const std::string& item_id, const std::string& fs_id, const std::string& filename,
                                    std::string_view event_type);
  // Posts the notification (when on and not empty), then empties the set.
  void end_recording_completed_items();

  CompletedItems completed_items() const;

 private:
  Filter filter_fn_;
  mutable RankedMutex mutex_{LockLevel::leaf};  // guards completed_items_
  CompletedItems completed_items_;
};

}  // namespace quarn
