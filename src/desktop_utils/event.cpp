/*
 * Pairs the flag with a condition variable: both setters change it under the mutex, so a waiter
 * cannot miss a set() between testing the flag and going to sleep.
 */
#include "desktop_utils/event.h"

namespace quarn {

void Event::set() {
  std::lock_guard lock(mutex_);
  flag_.store(true, std::memory_order_release);
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_.store(false, std::memory_order_release);
}

bool Event::wait(std::optional<Seconds> timeout) const {
  std::unique_lock lock(mutex_);
  auto is_set = [this] { return flag_.load(std::memory_order_relaxed); };
  if (!timeout) {
    changed_.wait(lock, is_set);
    return true;
  }
  return changed_.wait_for(lock, wait_span(*timeout), is_set);
}

}  // namespace quarn
