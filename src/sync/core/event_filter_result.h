// The answer of a stage of a monitor's filter pipeline: when the stage holds buffered changes, the
// time (on `monotonic_counter()`) at which they must be flushed. The monitor keeps one record per
// run, merges every stage's answer into it, and waits for the next scanned item no longer than the
// time left until that flush.
//
// A value owned by the monitor's thread; no lock.
#pragma once

#include <optional>
#include <string>

namespace quarn {

class EventFilterResult {
 public:
  explicit EventFilterResult(std::optional<double> next_buffer_seconds_count = std::nullopt)
      : next_buffer_flush_seconds_count_(next_buffer_seconds_count) {}

  const std::optional<double>& next_buffer_flush_seconds_count() const { return next_buffer_flush_seconds_count_; }

  // Keeps the earlier of the stored time and the given one; an empty value does not count.
  void update(std::optional<double> next_buffer_flush_seconds_count = std::nullopt);
  // `update` with the other's time; returns this record, so merges chain.
  EventFilterResult& merge(const EventFilterResult* other);
  EventFilterResult& merge(const EventFilterResult& other) { return merge(&other); }
  // The buffers are flushed at `flush_seconds_count` (none or 0: now): a stored time strictly before
  // it is cleared.
  void will_flush_buffers(std::optional<double> flush_seconds_count = std::nullopt);
  // None when nothing waits; else the stored time minus `from_seconds_count` (none or 0: now), never
  // below 0.
  std::optional<double> seconds_until_next_buffer_flush(std::optional<double> from_seconds_count = std::nullopt) const;

  bool operator==(const EventFilterResult&) const = default;
  // "EventFilterResult with next_buffer_flush_seconds_count: {}".
  std::string to_string() const;
  // The text form between "<" and ">".
  std::string debug_form() const { return "<" + to_string() + ">"; }

 private:
  std::optional<double> next_buffer_flush_seconds_count_;
};

}  // namespace quarn
