/*
 * Advances a mark over contiguous integers by holding early arrivals in an ordered set and
 * draining it from the smallest end.
 */
#include "util/high_water_mark.h"

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

HighWaterMark::HighWaterMark(std::int64_t initial_high_water_mark,
                             const std::vector<std::int64_t>& values_beyond_initial_high_water_mark)
    : high_water_mark_(initial_high_water_mark) {
  for (std::int64_t value : values_beyond_initial_high_water_mark) {
    if (!beyond_.contains(value)) add(value);
  }
}

void HighWaterMark::add(std::int64_t value) {
  quarn_verify<ValueError>().less_than(high_water_mark_, value);
  beyond_.insert(value);
  // With the mark at 5 and 7 waiting, adding 6 moves the mark to 6, then 7, and empties the set.
  while (!beyond_.empty() && *beyond_.begin() == high_water_mark_ + 1) {
    high_water_mark_ = *beyond_.begin();
    beyond_.erase(beyond_.begin());
  }
}

}  // namespace quarn
