// The one way a stage of a filter pipeline lets go of a change: every change that a stage drops,
// replaces or supersedes goes through here, so that no item stays pending for ever in the item
// status tracker and no tracking reference is leaked.
//
//   end_change_tracking(...)          the change goes nowhere: its tracking stops under the status
//                                     and reason given (SYNCED, IGNORED or PROBLEM)
//   merge_superseded_tracking(a, b)   change `b` is replaced by `a`: `a` carries both numbers from
//                                     now on, and the end of `a` ends the tracking of both
//
// Called on the monitor thread under the monitor's pipeline lock; the tracker takes its own lock
// (below the pipeline lock) and, inside it, the shadows' locks, so the caller holds no shadow lock.
#pragma once

#include <string_view>

#include "sync/core/native_state.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

// Stops the tracking of `tracking_number` on the item of `native_state` (`ItemStatusTracker`).
void end_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                         const NativeState& native_state, int item_sync_status, std::string_view item_status_reason);

// `surviving` takes over the tracking of `superseded` (a `NativeItemChange` or a `NativeEvent`).
template <typename Unit>
void merge_superseded_tracking(Unit& surviving, const Unit& superseded) {
  surviving.replace_tracking_number(tracking_number::merge(surviving.tracking_number(), superseded.tracking_number()));
}

}  // namespace quarn
