// A set under a lock: the drive mode's cloud monitor keeps the folders it has been asked about in
// one.
//
// Threads: any thread may call any operation; `mutex_` guards the set. Iteration goes over a copy
// taken under the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace quarn {

template <typename T, typename Set = std::unordered_set<T>>
class SafeCollection {
 public:
  SafeCollection() = default;
  SafeCollection(const SafeCollection&) = delete;
  SafeCollection& operator=(const SafeCollection&) = delete;

  // Adds the items; returns those that were not present yet (and now are).
  template <typename Items>
  Set add_items(const Items& items) {
    Set added;
    std::lock_guard lock(mutex_);
    for (const auto& item : items) {
      if (items_.insert(item).second) added.insert(item);
    }
    return added;
  }

  // Removes the items; returns those that were present (and now are gone).
  template <typename Items>
  Set remove_items(const Items& items) {
    Set removed;
    std::lock_guard lock(mutex_);
    for (const auto& item : items) {
      if (items_.erase(item) > 0) removed.insert(item);
    }
    return removed;
  }

  bool contains(const T& item) const {
    std::lock_guard lock(mutex_);
    return items_.contains(item);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // A copy of the items, taken under the lock, to iterate over.
  Set safe_iter() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;  // guards items_
  Set items_;
};

}  // namespace quarn
