// The one way a stage of a filter pipeline lets go of a change: every change that a stage drops,
// replaces or supersedes goes through here, so that no item stays pending for ever in the item
// status tracker and no tracking reference is leaked.
//
//   end_change_tracking(...)          the change goes nowhere: its tracking stops under the status
//                                     and reason given (SYNCED, IGNORED or PROBLEM)
//   merge_superseded_tracking(a, b)   change `b` is replaced by `a`: `a` carries both numbers from
//                                     now on, and the end of `a` ends the tracking of both
//   end_failed_change_tracking(...)   handling the change raised (sync/pipeline/unit_failure.h): it
//                                     is logged at ERROR and ends as a PROBLEM, UNEXPECTED_ERROR
//
// A side may listen for the changes its pipeline lets go of (`listen_for_ended_changes`): the drive
// mode's local monitor completes the file-level events behind them in its state store, so that the
// mark the drive hears of moves past every change that is dropped, replaced or superseded, and a
// restart never offers such a change (a stale delete) again. A merged change is not ended: the
// change that carries its number ends it later.
//
// Called on the monitor thread under the monitor's pipeline lock; the tracker takes its own lock
// (below the pipeline lock) and, inside it, the shadows' locks, so the caller holds no shadow lock.
// The listener runs on the same thread, after the tracker, holding no lock of this module (the
// registry's leaf mutex guards only the registrations).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sync/core/native_state.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

// Stops the tracking of `tracking_number` on the item of `native_state` (`ItemStatusTracker`).
void end_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                         const NativeState& native_state, int item_sync_status, std::string_view item_status_reason);

// The change (tracking number, state) could not be handled: logs `failure` with the change at ERROR
// and ends its tracking as a problem item with the reason UNEXPECTED_ERROR. A number whose tracking
// has ended already (a share of it went on) is ended again harmlessly.
void end_failed_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                                const NativeState& native_state, std::string_view failure);

// Hears the tracking number of every change of the side `adapter_id` that `end_change_tracking`
// ends, for as long as the registration lives (one per side; a second replaces the first).
class EndedChangesRegistration {
 public:
  EndedChangesRegistration() = default;
  EndedChangesRegistration(std::string adapter_id, std::shared_ptr<const void> token)
      : adapter_id_(std::move(adapter_id)), token_(std::move(token)) {}
  EndedChangesRegistration(EndedChangesRegistration&& other) noexcept = default;
  EndedChangesRegistration& operator=(EndedChangesRegistration&& other) noexcept;
  EndedChangesRegistration(const EndedChangesRegistration&) = delete;
  EndedChangesRegistration& operator=(const EndedChangesRegistration&) = delete;
  ~EndedChangesRegistration() { reset(); }
  void reset();

 private:
  std::string adapter_id_;
  std::shared_ptr<const void> token_;
};

using EndedChangeListener = std::function<void(const TrackingNumber& tracking_number)>;
[[nodiscard]] EndedChangesRegistration listen_for_ended_changes(std::string adapter_id, EndedChangeListener listener);

// `surviving` takes over the tracking of `superseded` (a `NativeItemChange` or a `NativeEvent`).
template <typename Unit>
void merge_superseded_tracking(Unit& surviving, const Unit& superseded) {
  surviving.replace_tracking_number(tracking_number::merge(surviving.tracking_number(), superseded.tracking_number()));
}

}  // namespace quarn
