// What a `NativeItemChange` means: the native events that carry the item from its old state (what
// the pipeline last knew) to its new one, and the item status tracker kept in step with changes that
// produce nothing.
//
// The choice depends first on syncability: the (old, new) pair of kinds among SYNCABLE, IGNORABLE
// and UNSUPPORTED picks one of five actions from a fixed 3 x 3 table (the reason a syncability
// carries plays no part in the choice):
//
//   old \ new     SYNCABLE             IGNORABLE                 UNSUPPORTED
//   SYNCABLE      syncable->syncable   syncable->unsyncable      syncable->unsyncable
//   IGNORABLE     unsyncable->syncable unsyncable->same          unsyncable->other
//   UNSUPPORTED   unsyncable->syncable unsyncable->other         unsyncable->same
//
// An item that stops being syncable is removed from the other side (or left alone where that kind
// of item belongs); one that becomes syncable is created there; changes among unsyncable states
// never leave the source side. Between syncable states the events are, in this order, DELETE or
// CREATE alone, else MOVE (parent or name changed), EDIT (a file's content changed) and LOCK_CHANGE
// (a file's lock changed), each with its own share of the change's split tracking number.
//
// A change that ends without events has its tracking ended through sync/pipeline/change_tracking
// (SYNCED, or IGNORED / PROBLEM with the syncability's reason), and the callback given at
// construction is called with its tracking number. Metrics carry no file name: the extension only.
//
// Each native event builder owns one differ. Runs on the monitor thread under the pipeline lock;
// the tracker and the metrics are thread-safe shared services. The differ itself holds no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/monitor/native_item_change.h"
#include "sync/pipeline/native_event.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

class NativeStateDiffer {
 public:
  // Called with a change's tracking number whenever the change yields no native event.
  using IgnorableOrUnsupportedCallback = std::function<void(const TrackingNumber&)>;

  explicit NativeStateDiffer(IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback = {})
      : ignorable_or_unsupported_callback_(std::move(ignorable_or_unsupported_callback)) {}

  // The native events of the change, in order. Raises `ValueError` "Only file can have changed
  // locked state" for a lock change of anything but a file.
  std::vector<NativeEventPtr> native_events(std::string_view adapter_id, const NativeItemChange& native_item_change,
                                            const std::optional<std::string>& path_to_new_native_state,
                                            bool new_native_state_shares_location) const;

 private:
  IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback_;
};

}  // namespace quarn
