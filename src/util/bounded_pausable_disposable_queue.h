// A pausable, disposable queue with a bound on the number of concurrent readers: the executors of
// one kind take their events through one of these, so that at most that many run at a time.
//
// A reader holds one read permit for the whole of its `get` (also while it waits there for an
// item); `get_with_context` hands over the item together with the permit, so that the bound also
// covers the processing of the item. Readers beyond the bound wait for a permit, whatever `block`
// says. `set_max_concurrent_readers` never waits: lowering the bound below the number of current
// readers takes effect as they give their permits back. Once the queue is disposed, readers waiting
// for a permit raise QueueDisposedError too.
//
// Threads: any thread may call any operation. Lock order: `max_readers_mutex_`, then
// `permits_mutex_`; neither is held while a reader waits inside the base `get`. Log lines are
// written outside the locks.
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
  // The item of one `get_with_context`, with the read permit that it keeps until it goes away.
  // The queue must outlive it.
  class ReadContext {
   public:
    ReadContext(ReadContext&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), item_(std::move(other.item_)) {}
    ReadContext& operator=(ReadContext&&) = delete;
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;
    ~ReadContext() {
      if (queue_ != nullptr) queue_->release_permit();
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
      : PausableDisposableQueue<T>(max_size),
        max_concurrent_readers_(max_concurrent_readers),
        available_permits_(max_concurrent_readers) {
    quarn_verify<ValueError>().greater_than_or_equal(0, max_concurrent_readers, "max concurrent readers");
  }

  // The next item, taken while holding a read permit (see PausableDisposableQueue::get).
  T get(bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    acquire_permit();
    PermitGuard permit(this);
    return PausableDisposableQueue<T>::get(block, timeout);
  }

  // The next item together with its read permit, which the caller holds until the context ends.
  ReadContext get_with_context(bool block = true, std::optional<Seconds> timeout = std::nullopt) {
    acquire_permit();
    PermitGuard permit(this);
    T item = PausableDisposableQueue<T>::get(block, timeout);
    permit.queue = nullptr;  // handed to the context
    return ReadContext(this, std::move(item));
  }

  // Changes the bound. Returns at once; a lower bound takes effect as readers give permits back.
  void set_max_concurrent_readers(std::int64_t max_concurrent_readers) {
    quarn_verify<ValueError>().greater_than_or_equal(0, max_concurrent_readers, "max concurrent readers");
    std::int64_t old_max;
    bool completed = false;
    {
      std::lock_guard max_lock(max_readers_mutex_);
      old_max = max_concurrent_readers_;
      if (old_max != max_concurrent_readers) {
        std::lock_guard lock(permits_mutex_);
        available_permits_ += max_concurrent_readers - old_max;
        completed = available_permits_ >= 0;
        change_pending_ = !completed;
        if (max_concurrent_readers > old_max) permits_changed_.notify_all();
        max_concurrent_readers_ = max_concurrent_readers;
      }
    }
    QLOG_INFO("Changing from {} max readers to {}.", old_max, max_concurrent_readers);
    if (old_max == max_concurrent_readers) {
      QLOG_INFO("Taking no action, because max readers is already {}.", max_concurrent_readers);
      return;
    }
    if (completed) QLOG_INFO("Max readers successfully changed.");
  }

  std::int64_t max_concurrent_readers() const {
    std::lock_guard lock(max_readers_mutex_);
    return max_concurrent_readers_;
  }

  // Read permits not held by a reader (negative while a lowered bound waits for readers to leave).
  std::int64_t available_permits() const {
    std::lock_guard lock(permits_mutex_);
    return available_permits_;
  }

  // Disposes the queue (see PausableDisposableQueue::dispose) and wakes readers waiting for a permit.
  void dispose() override {
    PausableDisposableQueue<T>::dispose();
    std::lock_guard lock(permits_mutex_);
    permits_changed_.notify_all();
  }

 private:
  struct PermitGuard {
    BoundedPausableDisposableQueue* queue;
    explicit PermitGuard(BoundedPausableDisposableQueue* q) : queue(q) {}
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;
    ~PermitGuard() {
      if (queue != nullptr) queue->release_permit();
    }
  };

  void acquire_permit() {
    std::unique_lock lock(permits_mutex_);
    auto may_go_on = [this] { return available_permits_ > 0 || this->is_disposed(); };
    if (!may_go_on()) {
      this->waiting_readers_.fetch_add(1);
      permits_changed_.wait(lock, may_go_on);
      this->waiting_readers_.fetch_sub(1);
    }
    if (available_permits_ <= 0) throw QueueDisposedError();
    --available_permits_;
  }

  void release_permit() {
    bool completed = false;
    {
      std::lock_guard lock(permits_mutex_);
      ++available_permits_;
      if (change_pending_ && available_permits_ >= 0) {
        change_pending_ = false;
        completed = true;
      }
      if (available_permits_ > 0) permits_changed_.notify_one();
    }
    if (completed) QLOG_INFO("Max readers successfully changed.");
  }

  mutable std::mutex max_readers_mutex_;  // guards max_concurrent_readers_; before permits_mutex_
  std::int64_t max_concurrent_readers_;
  mutable std::mutex permits_mutex_;  // guards the two members below
  std::condition_variable permits_changed_;
  // Permits free now: the bound minus the readers holding one; negative while a lowered bound
  // waits for readers to give theirs back.
  std::int64_t available_permits_;
  bool change_pending_ = false;  // a lowered bound still waits for permits to come back
};

}  // namespace quarn
