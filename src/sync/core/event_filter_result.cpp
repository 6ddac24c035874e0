/*
 * Reduces the flush times of many stages to the earliest one and turns it into a waiting time. An
 * empty time means that nothing is buffered, and it passes through each operation without effect.
 */
#include "sync/core/event_filter_result.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop_utils/monotonic_counter.h"

namespace quarn {

namespace {
// None and 0 both mean "now".
double now_unless_given(std::optional<double> seconds_count) {
  return seconds_count && *seconds_count != 0 ? *seconds_count : monotonic_counter();
}
}  // namespace

void EventFilterResult::update(std::optional<double> next_buffer_flush_seconds_count) {
  if (!next_buffer_flush_seconds_count) return;
  // With 12.0 stored, 15.0 changes nothing and 9.5 replaces it.
  if (!next_buffer_flush_seconds_count_ || *next_buffer_flush_seconds_count < *next_buffer_flush_seconds_count_) {
    next_buffer_flush_seconds_count_ = next_buffer_flush_seconds_count;
  }
}

EventFilterResult& EventFilterResult::merge(const EventFilterResult* other) {
  if (other != nullptr) update(other->next_buffer_flush_seconds_count_);
  return *this;
}

void EventFilterResult::will_flush_buffers(std::optional<double> flush_seconds_count) {
  if (!next_buffer_flush_seconds_count_) return;
  // With 10.0 stored, a flush at 10.5 clears the time, while one at exactly 10.0 keeps it.
  if (*next_buffer_flush_seconds_count_ < now_unless_given(flush_seconds_count)) next_buffer_flush_seconds_count_.reset();
}

std::optional<double> EventFilterResult::seconds_until_next_buffer_flush(std::optional<double> from_seconds_count) const {
  if (!next_buffer_flush_seconds_count_) return std::nullopt;
  // A stored 10.0 asked from 7.5 gives 2.5; asked from 12.0 it gives 0, so an overdue flush means
  // no wait, not a negative one.
  return std::max(0.0, *next_buffer_flush_seconds_count_ - now_unless_given(from_seconds_count));
}

std::string EventFilterResult::to_string() const {
  return fmt::format("EventFilterResult with next_buffer_flush_seconds_count: {}",
                     next_buffer_flush_seconds_count_ ? fmt::format("{}", *next_buffer_flush_seconds_count_)
                                                      : std::string("None"));
}

}  // namespace quarn
