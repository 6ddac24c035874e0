// A blocking last-in-first-out queue that counts the items taken and not yet finished: the drive
// channel's download requests wait in one, so that the newest request (the file an application
// opened last) is served first, and the downloader's remaining work is what was put and not yet
// marked done.
//
// `get` takes the newest item (waiting like BlockingQueue); `task_done` marks one taken item
// finished; `unfinished_tasks` counts the items put and not yet marked done, those waiting and
// those being served.
//
// Threads: any thread may call any operation; the storage and the count are guarded by the base's
// `mutex_`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/blocking_queue.h"

namespace quarn {

template <typename T>
class LifoQueue final : public BlockingQueue<T> {
 public:
  LifoQueue() : BlockingQueue<T>(0) {}

  // std::logic_error when more items are marked done than were put.
  void task_done() {
    std::lock_guard lock(this->mutex_);
    if (unfinished_ == 0) throw std::logic_error("task_done() called more times than items were put");
    --unfinished_;
  }

  std::size_t unfinished_tasks() const {
    std::lock_guard lock(this->mutex_);
    return unfinished_;
  }

 protected:
  void _put(T item) override {
    items_.push_back(std::move(item));
    ++unfinished_;
  }
  T _get() override {
    if (items_.empty()) throw QueueEmpty();
    T item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  std::size_t _qsize() const override { return items_.size(); }
  void _clear() override {
    unfinished_ -= std::min(unfinished_, items_.size());
    items_.clear();
  }
  // Oldest first, as the base's.
  std::vector<T> _snapshot() const override { return items_; }

 private:
  std::vector<T> items_;        // guarded by mutex_; the newest last
  std::size_t unfinished_ = 0;  // guarded by mutex_
};

}  // namespace quarn
