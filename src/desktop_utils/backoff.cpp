/*
 * Turns a set of growth parameters, checked once at construction, into a series of retry delays.
 * Each delay follows from the number of earlier calls to next(), and its jittered value joins a
 * running total that the following call compares with the budget. Nothing here sleeps or reads a
 * clock, so the total counts delays handed out, not time elapsed.
 */
#include "desktop_utils/backoff.h"

#include "desktop_utils/errors.h"
#include "desktop_utils/timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarn {
namespace {

std::string optional_text(const std::optional<double>& value) { return value ? fmt::format("{}", *value) : "None"; }

}  // namespace

// An empty random_source falls back to uniform_random, so next() can call the member without
// checking it.
Backoff::Backoff(double delay_scalar, double delay_exponent_base, double delay_offset,
                 std::optional<double> delay_limit, std::optional<double> timeout, double jitter_ratio,
                 RandomSource random_source)
    : delay_scalar_(delay_scalar),
      delay_exponent_base_(delay_exponent_base),
      delay_offset_(delay_offset),
      delay_limit_(delay_limit),
      timeout_(timeout),
      jitter_ratio_(jitter_ratio),
      random_source_(random_source ? std::move(random_source) : RandomSource(&uniform_random)) {
  // Written as "not valid" so that a NaN is refused too.
  if (!(delay_scalar > 0))
    throw ValueError(fmt::format("delay_scalar must be greater than 0; given {}", delay_scalar));
  if (!(delay_exponent_base >= 1))
    throw ValueError(
        fmt::format("delay_exponent_base must be greater than 1; given {}", delay_exponent_base));
  if (!(delay_offset >= 0))
    throw ValueError(fmt::format("delay_offset must be at least 0; given {}", delay_offset));
  if (delay_limit && !(*delay_limit >= 0))
    throw ValueError(fmt::format("delay_limit must be greater than 0; given {}", *delay_limit));
  // The cap plays no part here: scalar 1 with offset 0.5 needs a budget of at least 1.5, even
  // under a smaller delay_limit.
  if (timeout && !(*timeout >= delay_scalar + delay_offset))
    throw ValueError(fmt::format(
        "timeout must be greater than initial delay; given delay_scalar {}, delay_offset {}, timeout {}",
        delay_scalar, delay_offset, *timeout));
  if (!(jitter_ratio >= 0 && jitter_ratio <= 1))
    throw ValueError(fmt::format("jitter_ratio must be between 0 and 1; given {}", jitter_ratio));
}

std::optional<double> Backoff::next() {
  // With scalar 1, base 2, no jitter and a budget of 60, the total after five delays is 31, so 32
  // is still handed out; at 63 the series ends.
  if (timeout_ && accumulated_delay_ >= *timeout_) return std::nullopt;
  double delay = delay_scalar_ * std::pow(delay_exponent_base_, static_cast<double>(backoff_count_)) + delay_offset_;
  if (delay_limit_) delay = std::min(delay, *delay_limit_);
  // Jitter comes after the cap, so a delay can exceed delay_limit_: 10 at ratio 1 gives 5 up to
  // just under 15.
  double jittered = delay + jitter_ratio_ * delay * (random_source_() - 0.5);
  accumulated_delay_ += jittered;
  ++backoff_count_;
  return jittered;
}

std::string Backoff::to_string() const {
  return fmt::format("delay_scalar {}, delay_exponent_base {}, delay_offset {}, max delay {}", delay_scalar_,
                     delay_exponent_base_, delay_offset_, optional_text(timeout_));
}

}  // namespace quarn
