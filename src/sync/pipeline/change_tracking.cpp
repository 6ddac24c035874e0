#include "sync/pipeline/change_tracking.h"

#include "sync/core/item_status_tracker.h"

namespace quarn {

void end_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                         const NativeState& native_state, int item_sync_status, std::string_view item_status_reason) {
  ItemStatusTracker::get_shared_instance().stop_tracking(tracking_number, native_state, adapter_id, item_sync_status,
                                                         item_status_reason);
}

}  // namespace quarn
