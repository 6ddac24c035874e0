// A blocking FIFO queue whose waiting reader can be woken without an item: the drive mode's local
// scanner reads the file-level events of the drive channel from one, and interrupts its own wait
// when it must stop or rescan.
//
// `get` with `block` waits at most once, until a put, an interrupt or the time-out, and then takes
// an item without waiting: it raises QueueEmpty after an interrupt or a time-out that found nothing.
// An interrupt with nobody waiting is not remembered.
//
// Threads: any thread may call any operation. `interrupt_mutex_` comes before the storage mutex of
// BlockingQueue and guards the wake-up accounting; a put holds it while storing, so a bounded queue
// that is full would keep readers out too (the program makes these queues unbounded).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop_utils/seconds.h"
#include "util/blocking_queue.h"

namespace quarn {

template <typename T>
class InterruptibleQueue : public BlockingQueue<T> {
 public:
  explicit InterruptibleQueue(std::size_t max_size = 0) : BlockingQueue<T>(max_size) {}

  // Stores the item and wakes one waiting reader.
  void put(T item, bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    std::lock_guard lock(interrupt_mutex_);
    BlockingQueue<T>::put(std::move(item), block, timeout);
    wake_one_waiter();
  }

  // Wakes one waiting reader without an item.
  void interrupt_pending_get_request() {
    std::lock_guard lock(interrupt_mutex_);
    wake_one_waiter();
  }

  // The next item; QueueEmpty when none arrived before an interrupt or the time-out (no value:
  // without limit), or at once without `block`.
  T get(bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    std::unique_lock lock(interrupt_mutex_);
    if (block && this->empty()) {
      ++waiters_;
      auto woken = [this] { return wake_ups_ > 0; };
      bool was_woken;
      if (!timeout) {
        interrupt_wait_for_events_.wait(lock, woken);
        was_woken = true;
      } else {
        was_woken = interrupt_wait_for_events_.wait_for(lock, wait_span(*timeout), woken);
      }
      if (was_woken) --wake_ups_;
      --waiters_;
    }
    return BlockingQueue<T>::get(false);
  }

 private:
  // Called with interrupt_mutex_ held. At most one pending wake-up per waiter.
  void wake_one_waiter() {
    if (wake_ups_ < waiters_) ++wake_ups_;
    interrupt_wait_for_events_.notify_one();
  }

  std::mutex interrupt_mutex_;  // guards the two counts; before the storage mutex
  std::condition_variable interrupt_wait_for_events_;
  std::size_t waiters_ = 0;   // readers waiting now
  std::size_t wake_ups_ = 0;  // wake-ups given and not yet taken by a waiter
};

}  // namespace quarn
