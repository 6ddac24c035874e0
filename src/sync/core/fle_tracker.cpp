/*
 * Turns completed changes into processed stream positions: `start_tracking` takes references to a
 * position, and `complete` drops them and moves the positions that came free into the high-water
 * mark.
 */
#include "sync/core/fle_tracker.h"

#include <algorithm>

#include "log/log.h"

namespace quarn {

void FLETracker::start_tracking(const TrackingNumber& tracking_number, std::int64_t stream_position) {
  ref_counter_.add_ref(tracking_number, stream_position);
}

std::vector<std::int64_t> FLETracker::complete(const TrackingNumber& tracking_number) {
  std::vector<std::int64_t> processed;
  for (std::int64_t position : ref_counter_.remove_ref(tracking_number)) {
    // Read afresh for each position, because `add` below changes the mark. With a mark of 10 and
    // 13 held beyond it, 9 and 13 are skipped and 12 is added.
    const auto beyond = high_water_mark_.beyond_high_water_mark();
    if (position <= high_water_mark_.high_water_mark() ||
        std::binary_search(beyond.begin(), beyond.end(), position)) {
      QLOG_WARNING("FLE stream position {} was processed already (high-water mark {})", position,
                   high_water_mark_.high_water_mark());
      continue;
    }
    high_water_mark_.add(position);
    processed.push_back(position);
  }
  return processed;
}

}  // namespace quarn
