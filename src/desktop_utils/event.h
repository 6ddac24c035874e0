// A flag that threads wait for: set, clear, test, and wait (bounded or not) until it is set.
//
// Any thread may call any operation. One mutex guards the flag; waits use the monotonic clock,
// so a change of the wall clock neither shortens nor stretches them. Owners that share an event
// with a thread that may outlive them hold it in a std::shared_ptr.
#pragma once

#include "desktop_utils/seconds.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quarn {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void set();
  // Clears the flag; later waits block until the next set().
  void clear();
  bool is_set() const { return flag_.load(std::memory_order_acquire); }
  // Waits until the flag is set, at most `timeout` (no value: without limit). Returns the flag.
  bool wait(std::optional<Seconds> timeout = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> flag_{false};  // written under mutex_, read anywhere
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::Event> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::Event& event, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "<Event {} at {}>", event.is_set() ? "set" : "clear", fmt::ptr(&event));
  }
};
