// A list that forgets its items after a quiet period: once more than the clean-up interval has
// passed since the last addition (or the last clean-up), reading it drops everything.
//
// The quiet period is measured on the wall clock as an absolute difference, so a clock set back
// also ends it. Safe for several threads: one mutex guards the items and the time.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn {

template <typename T>
class InactivityExpirationCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit InactivityExpirationCache(double cleanup_interval_seconds, Clock clock = &std::chrono::system_clock::now)
      : cleanup_interval_seconds_(cleanup_interval_seconds), clock_(std::move(clock)), last_updated_time_(clock_()) {}
  InactivityExpirationCache(const InactivityExpirationCache&) = delete;
  InactivityExpirationCache& operator=(const InactivityExpirationCache&) = delete;

  // Appends the item; the quiet period starts again.
  void add(T item) {
    std::lock_guard lock(mutex_);
    object_list_.push_back(std::move(item));
    last_updated_time_ = clock_();
  }

  // A copy of the items, in order of addition; empty (and emptied) after a quiet period.
  std::vector<T> get() {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    double quiet = std::chrono::duration<double>(now - last_updated_time_).count();
    if (std::abs(quiet) > cleanup_interval_seconds_) {
      object_list_.clear();
      last_updated_time_ = now;
    }
    return object_list_;
  }

 private:
  const double cleanup_interval_seconds_;
  const Clock clock_;
  std::mutex mutex_;  // guards the two members below
  std::vector<T> object_list_;
  std::chrono::system_clock::time_point last_updated_time_;
};

}  // namespace quarn
