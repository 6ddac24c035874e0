// A pausable, disposable queue with a bound on the number of concurrent readers: the executors of
// one kind take their events through one of these, so that at most that many run at a time.
//
// Admission is one counter, {limit, inside, paused, disposed}, kept under the read condition's
// mutex of the base and waited for on its one condition. A reader waits until the queue is
// disposed (it raises QueueDisposedError) or until the queue is not paused, fewer than `limit`
// readers are inside and an item is there; it then counts itself inside and takes the item. A
// plain `get` leaves as it returns; `get_with_context` hands over the item together with its place
// inside, so that the bound also covers the processing of the item. Readers that merely wait are
// never inside, so:
// - a limit change takes effect at once: a lower limit admits nobody until enough readers have
//   left, a higher one admits waiting readers at once, without a thread per permit;
// - `dispose` wakes every waiting reader whatever the limit and whether paused or not;
// - while paused nobody is admitted, and a reader that is inside finishes its item.
// Readers beyond the bound wait whatever `block` says.
//
// Threads: any thread may call any operation. Lock order: as the base (the read condition's
// mutex, then the storage mutex). Log lines are written outside the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "util/pausable_disposable_queue.h"

namespace quarn {

template <typename T>
class BoundedPausableDisposableQueue : public PausableDisposableQueue<T> {
 public:
  // The item of one `get_with_context`, with the reader's place inside, which it keeps until it
  // goes away. The queue must outlive it.
  class ReadContext {
   public:
    ReadContext(ReadContext&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), item_(std::move(other.item_)) {}
    ReadContext& operator=(ReadContext&&) = delete;
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;
    ~ReadContext() {
      if (queue_ != nullptr) queue_->leave();
    }

    T& item() { return item_; }
    const T& item() const { return item_; }

   private:
    friend class BoundedPausableDisposableQueue;
    ReadContext(BoundedPausableDisposableQueue* queue, T item) : queue_(queue), item_(std::move(item)) {}

    BoundedPausableDisposableQueue* queue_;
    T item_;
  };

  explicit BoundedPausableDisposableQueue(std::int64_t max_concurrent_readers, std::size_t max_size = 0)
      : PausableDisposableQueue<T>(max_size), limit_(max_concurrent_readers) {
    quarn_verify<ValueError>().greater_than_or_equal(0, max_concurrent_readers, "max concurrent readers");
  }

  // The next item, taken inside the bound (see the header). Blocking: raises only
  // QueueDisposedError. Non-blocking: raises QueueDisposedError, QueuePausedError or QueueEmpty,
  // but still waits while the bound is full and an item is there.
  T get(bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    T item = enter_and_take(block, timeout);
    leave();
    return item;
  }

  // The next item together with the reader's place inside, which the caller holds until the
  // context ends.
  ReadContext get_with_context(bool block = true, std::optional<Seconds> timeout = std::nullopt) {
    return ReadContext(this, enter_and_take(block, timeout));
  }

  // Changes the bound; takes effect at once and never waits.
  void set_max_concurrent_readers(std::int64_t max_concurrent_readers) {
    quarn_verify<ValueError>().greater_than_or_equal(0, max_concurrent_readers, "max concurrent readers");
    std::int64_t old_max;
    {
      std::lock_guard lock(this->read_mutex_);
      old_max = limit_;
      limit_ = max_concurrent_readers;
      if (max_concurrent_readers > old_max) this->read_condition_.notify_all();
    }
    QLOG_INFO("Changing from {} max readers to {}.", old_max, max_concurrent_readers);
    if (old_max == max_concurrent_readers)
      QLOG_INFO("Taking no action, because max readers is already {}.", max_concurrent_readers);
  }

  std::int64_t max_concurrent_readers() const {
    std::lock_guard lock(this->read_mutex_);
    return limit_;
  }

  // The readers inside now (taking or, with a context, processing an item).
  std::int64_t readers_inside() const {
    std::lock_guard lock(this->read_mutex_);
    return inside_;
  }

  // Places free inside: the bound minus the readers inside (negative while a lowered bound waits
  // for readers to leave).
  std::int64_t available_permits() const {
    std::lock_guard lock(this->read_mutex_);
    return limit_ - inside_;
  }

 private:
  T enter_and_take(bool block, std::optional<Seconds> timeout) {
    while (true) {
      {
        std::unique_lock lock(this->read_mutex_);
        while (true) {
          if (this->disposed_.load()) throw QueueDisposedError();
          const bool paused = this->paused_.load();
          const bool has_items = !paused && this->has_items_now();
          if (has_items && inside_ < limit_) break;
          if (!block && !has_items) {
            if (paused) throw QueuePausedError();
            throw QueueEmpty();
          }
          this->waiting_readers_.fetch_add(1);
          if (!timeout)
            this->read_condition_.wait(lock);
          else
            this->read_condition_.wait_for(lock, wait_span(*timeout));
          this->waiting_readers_.fetch_sub(1);
        }
        ++inside_;
      }
      // Taken outside the lock: the storage may be another component that wakes readers under its
      // own lock.
      try {
        return this->take_now();
      } catch (const QueueEmpty&) {
        leave();  // another reader was first; wait again
      } catch (const QueueShutDown&) {
        leave();
        throw QueueDisposedError();
      } catch (...) {
        leave();
        throw;
      }
    }
  }

  void leave() {
    std::lock_guard lock(this->read_mutex_);
    --inside_;
    this->read_condition_.notify_all();
  }

  // Guarded by the base's read_mutex_.
  std::int64_t limit_;
  std::int64_t inside_ = 0;
};

}  // namespace quarn
