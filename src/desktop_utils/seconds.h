// Time spans in seconds, as a fractional count: the unit of every timeout, wait and delay of the
// program. Convert from any std::chrono duration implicitly: `Seconds t = 250ms;`.
#pragma once

#include <algorithm>
#include <chrono>

namespace quarn {

using Seconds = std::chrono::duration<double>;

// A wait of `span` as a clock duration that a condition variable accepts: negative spans wait not
// at all, and spans beyond ten years are cut there, so that no conversion overflows.
inline std::chrono::nanoseconds wait_span(Seconds span) {
  constexpr double kLongest = 10.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(std::clamp(span.count(), 0.0, kLongest)));
}

}  // namespace quarn
