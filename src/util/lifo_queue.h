// A blocking last-in-first-out queue that counts the items taken and not yet finished: the drive
// channel's download requests wait in one, so that the newest request (the file an application
// opened last) is served first, and the downloader's remaining work is what was put and not yet
// marked done.
//
// `get` takes the newest item (waiting like BlockingQueue); `task_done` marks one taken item
// finished; `unfinished_tasks` counts the items put and not yet marked done, those waiting and
// those being served. `discard_if` removes the waiting items that match, each counted finished;
// `get_unless` takes the newest item unless its consumer, woken by it, says to leave it waiting.
//
// Threads: any thread may call any operation; the storage and the count are guarded by the base's
// `mutex_`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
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

  // Waits without limit until an item is stored; then takes the newest, unless `hold()` (asked
  // under the queue's lock, so it must take no lock that is held while this queue is used) says
  // to leave it: none. Meant for a consumer that may be paused while it waits, so that what
  // arrives during the pause stays in order on the queue. A shut-down queue does not end this
  // wait (the download request queue is never shut down: its worker ends at a quit entry).
  template <typename Hold>
  std::optional<T> get_unless(Hold&& hold) {
    std::unique_lock lock(this->mutex_);
    this->not_empty_.wait(lock, [this] { return !items_.empty(); });
    if (hold()) return std::nullopt;
    T item = _get();
    this->not_full_.notify_one();
    return item;
  }

  // Removes every waiting item for which `matches(item)` holds, counting each finished; how many.
  template <typename Matches>
  std::size_t discard_if(Matches&& matches) {
    std::lock_guard lock(this->mutex_);
    const auto kept_end = std::remove_if(items_.begin(), items_.end(), matches);
    const auto removed = static_cast<std::size_t>(items_.end() - kept_end);
    items_.erase(kept_end, items_.end());
    unfinished_ -= std::min(unfinished_, removed);
    return removed;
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
