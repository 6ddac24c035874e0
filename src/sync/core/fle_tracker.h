// Which file-level events (FLEs) of the drive process are still being processed: each FLE stream
// position is referenced under every component of the tracking number of the change made from it;
// merges and splits carry the tracking numbers along, so a position is processed once every
// component that references it has completed. Completed positions go into the high-water mark.
//
// Owned by the drive mode's local state store, which serialises every call under its own lock.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/core/ref_counter.h"
#include "util/high_water_mark.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

class FLETracker {
 public:
  // `high_water_mark` must outlive the tracker.
  explicit FLETracker(HighWaterMark& high_water_mark) : high_water_mark_(high_water_mark) {}
  FLETracker(const FLETracker&) = delete;
  FLETracker& operator=(const FLETracker&) = delete;

  // References `stream_position` under every component of the tracking number.
  void start_tracking(const TrackingNumber& tracking_number, std::int64_t stream_position);
  // Drops the number's references; every position whose last reference went is added to the mark
  // and returned (a position the mark holds already is left out, with a warning).
  std::vector<std::int64_t> complete(const TrackingNumber& tracking_number);

  bool is_empty() const { return ref_counter_.is_empty(); }

 private:
  HighWaterMark& high_water_mark_;
  RefCounter<std::int64_t> ref_counter_;
};

}  // namespace quarn
