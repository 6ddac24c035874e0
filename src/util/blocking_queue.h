// The program's blocking FIFO queue: the base of the pausable, bounded and interruptible queues.
//
// `put` stores an item (waiting for room while a bounded queue is full), `get` takes the oldest one
// (waiting while the queue is empty); both raise `QueueFull` / `QueueEmpty` when they may not wait
// or their time-out runs out. `shutdown` ends the queue: later puts raise `QueueShutDown`, and gets
// raise it once nothing is left (at once when the items were dropped).
//
// Subclasses may replace the storage through the hooks `_put`, `_get`, `_qsize` and `_clear`, which
// always run under `mutex_`; a subclass whose storage has a lock of its own takes that lock inside
// the hooks, so `mutex_` comes before it.
//
// Threads: any thread may call any public operation. `mutex_` guards the storage and the shut-down
// state; `not_empty_` and `not_full_` wait on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "desktop_utils/seconds.h"

namespace quarn {

// Nothing could be taken: the queue is empty (or the wait for an item ran out of time).
class QueueEmpty : public std::runtime_error {
 public:
  QueueEmpty() : std::runtime_error("queue is empty") {}
};

// Nothing could be stored: the bounded queue is full (or the wait for room ran out of time).
class QueueFull : public std::runtime_error {
 public:
  QueueFull() : std::runtime_error("queue is full") {}
};

// The queue was shut down.
class QueueShutDown : public std::runtime_error {
 public:
  QueueShutDown() : std::runtime_error("queue is shut down") {}
};

template <typename T>
class BlockingQueue {
 public:
  // max_size 0: unbounded.
  explicit BlockingQueue(std::size_t max_size = 0) : max_size_(max_size) {}
  virtual ~BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Stores the item. With `block`, waits for room (at most `timeout`; no value: without limit).
  virtual void put(T item, bool block = true, std::optional<Seconds> timeout = std::nullopt) {
    std::unique_lock lock(mutex_);
    if (shut_down_) throw QueueShutDown();
    if (max_size_ > 0) {
      auto has_room = [this] { return shut_down_ || _qsize() < max_size_; };
      if (!block) {
        if (!has_room()) throw QueueFull();
      } else if (!timeout) {
        not_full_.wait(lock, has_room);
      } else if (!not_full_.wait_for(lock, wait_span(*timeout), has_room)) {
        throw QueueFull();
      }
      if (shut_down_) throw QueueShutDown();
    }
    _put(std::move(item));
    not_empty_.notify_one();
  }

  // Takes the oldest item. With `block`, waits for one (at most `timeout`; no value: without limit).
  virtual T get(bool block = true, std::optional<Seconds> timeout = std::nullopt) {
    std::unique_lock lock(mutex_);
    auto has_item = [this] { return shut_down_ || _qsize() > 0; };
    if (!block) {
      if (!has_item()) throw QueueEmpty();
    } else if (!timeout) {
      not_empty_.wait(lock, has_item);
    } else if (!not_empty_.wait_for(lock, wait_span(*timeout), has_item)) {
      throw QueueEmpty();
    }
    if (shut_down_ && _qsize() == 0) throw QueueShutDown();
    T item = _get();
    not_full_.notify_one();
    return item;
  }

  // Ends the queue and wakes every waiter; `immediate` also drops the stored items.
  void shutdown(bool immediate = false) {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    if (immediate) _clear();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t qsize() const {
    std::lock_guard lock(mutex_);
    return _qsize();
  }
  bool empty() const { return qsize() == 0; }
  bool full() const { return max_size_ > 0 && qsize() >= max_size_; }
  std::size_t max_size() const { return max_size_; }

  // A copy of the stored items, oldest first (for state dumps).
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return _snapshot();
  }

 protected:
  // Storage hooks; called with `mutex_` held.
  virtual void _put(T item) { items_.push_back(std::move(item)); }
  // Raises QueueEmpty when nothing can be taken.
  virtual T _get() {
    if (items_.empty()) throw QueueEmpty();
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  virtual std::size_t _qsize() const { return items_.size(); }
  virtual void _clear() { items_.clear(); }
  virtual std::vector<T> _snapshot() const { return std::vector<T>(items_.begin(), items_.end()); }

  mutable std::mutex mutex_;  // guards the storage and shut_down_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;

 private:
  const std::size_t max_size_;
  bool shut_down_ = false;
  std::deque<T> items_;
};

}  // namespace quarn
