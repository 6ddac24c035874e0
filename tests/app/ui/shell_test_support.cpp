/*
 * Reports one finished cloud-side change of "q1" to the tracker, whose translator from
 * make_tracker() maps that id to docs/a.txt, so a lock can be set or lifted without a cloud
 * service.
 */
#include "app/ui/shell_test_support.h"

#include "sync/core/item_status_reason.h"
#include "sync/core/sync_event_api_parameters.h"

namespace quarn::test_support {

void ShellServiceTest::lock_a(std::optional<std::string> owner) {
  const QuarnNativeID cloud("q1", ItemType::FILE);
  const auto state = QuarnItemState::make(
      {.item_id = cloud, .item_type = ItemType::FILE, .name = "a.txt", .is_deleted = false,
       .lock_state = owner ? std::optional<LockState>(LockState{"L", owner}) : std::nullopt});
  const LockChangeSyncEventAPIParameters params(*state);
  // Start and stop must carry the same number to count as one change.
  const TrackingNumber change = TrackingNumber::create();
  tracker_->start_tracking(change, NativeID(cloud), kQuarn);
  tracker_->stop_tracking(change, *state, kQuarn, ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE, &params);
}

}  // namespace quarn::test_support
