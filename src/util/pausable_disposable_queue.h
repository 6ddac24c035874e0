// A blocking FIFO queue that can be paused and disposed: the queue through which the sync engine's
// executor threads take their work.
//
// While paused, blocking readers keep waiting even when items are queued, and non-blocking reads
// raise `QueuePausedError`; `resume` lets them take items again. `dispose` is final: it drops the
// items, wakes every reader and writer, and from then on every `get` and `put` raises
// `QueueDisposedError`. A blocking `get` returns only an item or raises `QueueDisposedError`; a
// time-out bounds each single wait between two checks, not the whole call.
//
// Subclasses may replace the storage hooks of BlockingQueue (`_put`, `_get`, `_qsize`),
// `_should_notify`, which says whether a put wakes a reader (through `notify`), and the two reader
// steps `take_now` and `has_items_now`. The reader queue over a sync event queue replaces `put` and
// the reader steps, so that it calls that queue without holding the storage mutex (the sync event
// queue wakes readers, taking `read_mutex_`, while it holds its own lock). `waiting_readers` tells
// how many readers wait inside a blocking get right now.
//
// Threads: any thread may call any operation. Lock order: `read_mutex_` (the read condition's
// mutex), then the storage mutex of BlockingQueue; the storage hooks therefore run under both during
// a reader's check. The paused and disposed flags are atomic; every change of them, and every put,
// wakes readers while holding `read_mutex_`, so that no wake-up is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/seconds.h"
#include "util/blocking_queue.h"

namespace quarn {

// The queue was disposed.
class QueueDisposedError : public ValueError {
 public:
  QueueDisposedError() : ValueError("") {}
};

// A non-blocking read of a paused queue.
class QueuePausedError : public ValueError {
 public:
  QueuePausedError() : ValueError("") {}
};

template <typename T>
class PausableDisposableQueue : public BlockingQueue<T> {
 public:
  explicit PausableDisposableQueue(std::size_t max_size = 0) : BlockingQueue<T>(max_size) {}

  // Wakes one waiting reader.
  virtual void notify() {
    std::lock_guard lock(read_mutex_);
    read_condition_.notify_one();
  }

  // Stores the item (waiting for room while a bounded queue is full) and, when `_should_notify`
  // says so, wakes one reader. Raises QueueDisposedError once the queue is disposed. The item is
  // copied once (the stored copy, and the one `_should_notify` looks at after storing): queue cheap
  // copies such as shared pointers.
  void put(T item, bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    if (disposed_.load()) throw QueueDisposedError();
    T stored = item;
    try {
      BlockingQueue<T>::put(std::move(stored), block, timeout);
    } catch (...) {
      if (disposed_.load()) throw QueueDisposedError();
      throw;
    }
    if (_should_notify(item)) notify();
  }

  // The next item. Blocking: waits while the queue is empty or paused, and raises only
  // QueueDisposedError. Non-blocking: raises QueueDisposedError, QueuePausedError or QueueEmpty.
  T get(bool block = true, std::optional<Seconds> timeout = std::nullopt) override {
    while (true) {
      if (disposed_.load()) throw QueueDisposedError();
      const bool paused = paused_.load();
      if (!paused) {
        try {
          return take_now();
        } catch (const QueueEmpty&) {
        } catch (const QueueShutDown&) {
          throw QueueDisposedError();
        }
      }
      if (!block) {
        if (disposed_.load()) throw QueueDisposedError();
        if (paused) throw QueuePausedError();
        throw QueueEmpty();
      }
      std::unique_lock lock(read_mutex_);
      if (disposed_.load()) continue;
      if (!paused_.load() && has_items_now()) continue;
      waiting_readers_.fetch_add(1);
      if (!timeout)
        read_condition_.wait(lock);
      else
        read_condition_.wait_for(lock, wait_span(*timeout));
      waiting_readers_.fetch_sub(1);
    }
  }

  // Marks the queue disposed, drops its items and wakes every reader and writer.
  virtual void dispose() {
    disposed_.store(true);
    this->shutdown(/*immediate=*/true);
    std::lock_guard lock(read_mutex_);
    read_condition_.notify_all();
  }

  // Readers wait until `resume`, even when items are queued.
  void pause() { set_paused(true); }
  void resume() { set_paused(false); }

  bool is_paused() const { return paused_.load(); }
  bool is_disposed() const { return disposed_.load(); }

  // The readers waiting inside a blocking get now: for an item, for the queue to resume or (in a
  // bounded queue) for a read permit. A reader is counted while it holds the lock of the wait it is
  // about to begin, so a caller who sees it counted and then puts, resumes or disposes wakes it.
  int waiting_readers() const { return waiting_readers_.load(); }

 protected:
  // Whether a put of this item wakes a reader.
  virtual bool _should_notify(const T& /*item*/) { return true; }
  // A reader's attempt to take an item without waiting (QueueEmpty when there is none), and its
  // test, under the read condition's mutex, whether an attempt is worth making now. By default both
  // go through the storage hooks under the storage mutex; a subclass whose storage lives elsewhere
  // replaces them so that no storage mutex is held while it calls out.
  virtual T take_now() { return BlockingQueue<T>::get(false); }
  virtual bool has_items_now() { return this->qsize() > 0; }

  void set_paused(bool paused) {
    std::lock_guard lock(read_mutex_);
    paused_.store(paused);
    read_condition_.notify_all();
  }

  // The read condition and its mutex: a subclass that adds its own reasons to wait (the reader
  // bound) keeps them under this one mutex and waits on this one condition, so that every change
  // that may let a reader go on (a put, a resume, a dispose, its own changes) wakes it.
  mutable std::mutex read_mutex_;  // comes before the storage mutex
  std::condition_variable read_condition_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> waiting_readers_{0};
};

}  // namespace quarn
