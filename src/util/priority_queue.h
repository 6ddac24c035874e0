// A priority queue whose entries can be replaced and removed: the retry conditions that wait for a
// time, and the drive mode's folder scans, are kept in these.
//
// Each item is queued at most once: pushing a queued item again replaces its entry. With
// `descending` (the default) the highest priority comes first, else the lowest; equal priorities
// come in the order they were pushed (one insertion counter for the whole process). Removal is
// lazy: a replaced or removed entry stays in the heap, dead, until it reaches the top (or until
// dead entries outnumber live ones, when the heap is rebuilt without them).
//
// Threads: any thread may call any operation; `mutex_` guards everything.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/printable.h"

namespace quarn {

namespace priority_queue_detail {
// The next insertion number of any priority queue of the process.
inline std::uint64_t next_insertion_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace priority_queue_detail

template <typename Item, typename Priority = double, typename Hash = std::hash<Item>,
          typename KeyEqual = std::equal_to<Item>>
class PriorityQueue {
 public:
  explicit PriorityQueue(bool descending = true) : descending_(descending) {}
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // Queues the item with that priority, replacing its entry when it is queued already.
  void push(const Item& item, Priority priority) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = priority_queue_detail::next_insertion_number();
    auto [it, inserted] = live_.insert_or_assign(item, number);
    (void)it;
    if (!inserted) ++dead_;
    heap_.push_back(Entry{item, std::move(priority), number});
    std::push_heap(heap_.begin(), heap_.end(), after());
    compact_if_needed();
  }

  // The first item and its priority, or none when the queue is empty.
  std::optional<std::pair<Item, Priority>> peek() {
    std::lock_guard lock(mutex_);
    discard_dead_top();
    if (heap_.empty()) return std::nullopt;
    return std::pair<Item, Priority>(heap_.front().item, heap_.front().priority);
  }

  // The first item and its priority, removed from the queue; none when the queue is empty.
  std::optional<std::pair<Item, Priority>> pop() {
    std::lock_guard lock(mutex_);
    discard_dead_top();
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), after());
    Entry entry = std::move(heap_.back());
    heap_.pop_back();
    live_.erase(entry.item);
    return std::pair<Item, Priority>(std::move(entry.item), std::move(entry.priority));
  }

  // Takes the item out of the queue; raises KeyError when it is not queued.
  void remove(const Item& item) {
    std::lock_guard lock(mutex_);
    if (live_.erase(item) == 0) throw KeyError(text_form(item));
    ++dead_;
    compact_if_needed();
  }

  bool contains(const Item& item) const {
    std::lock_guard lock(mutex_);
    return live_.contains(item);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return live_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Entry {
    Item item;
    Priority priority;
    std::uint64_t insertion_number;
  };

  // The heap's "comes after" order (std heaps keep the greatest element on top).
  auto after() const {
    return [descending = descending_](const Entry& a, const Entry& b) {
      if (a.priority == b.priority) return a.insertion_number > b.insertion_number;
      return descending ? a.priority < b.priority : b.priority < a.priority;
    };
  }

  bool is_live(const Entry& entry) const {
    auto it = live_.find(entry.item);
    return it != live_.end() && it->second == entry.insertion_number;
  }

  void discard_dead_top() {
    while (!heap_.empty() && !is_live(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), after());
      heap_.pop_back();
      --dead_;
    }
  }

  void compact_if_needed() {
    if (dead_ <= live_.size() + 16) return;
    std::erase_if(heap_, [this](const Entry& entry) { return !is_live(entry); });
    std::make_heap(heap_.begin(), heap_.end(), after());
    dead_ = 0;
  }

  const bool descending_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<Entry> heap_;
  std::unordered_map<Item, std::uint64_t, Hash, KeyEqual> live_;  // item -> insertion number of its entry
  std::size_t dead_ = 0;                                          // dead entries still in heap_
};

}  // namespace quarn
