// A value that many threads read without a lock while a few threads replace it: the handler list
// of a logger, the listeners of a topic.
//
//   SnapshotCell<std::vector<int>> cell;
//   {
//     auto view = cell.read();                      // any thread; no lock, no allocation
//     for (int x : *view) use(x);                   // the snapshot stays valid while `view` lives
//   }
//   cell.update([](const std::vector<int>& now) {   // writers are serialised by the cell
//     auto next = now;
//     next.push_back(4);
//     return next;
//   });
//
// A snapshot is immutable once published. A reader announces the snapshot it holds in a hazard
// slot of its thread (one store with a full fence and two loads per read); a writer swaps in the
// new snapshot and destroys a replaced one only when no thread's slot names it, at that write or at
// a later one. Reads never wait for writers and may nest: a thread may hold up to
// `kHeldReadsPerThread` views at once (of one cell or several); a read beyond that, or on a thread
// that is ending, takes the cell's writer lock and shares ownership of the snapshot instead. A view
// lives in one scope of the thread that took it (views are released in the reverse order of their
// reads).
//
// Writers take `writer_mutex_`, which guards `owner_` and `retired_`. A replaced snapshot is
// destroyed after that mutex is released, on a writer's thread (or, for a snapshot shared with a
// reader that had run out of slots, by whichever of the two lets go last), so a snapshot's
// destructor may itself update the cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarn {

namespace snapshot_detail {

inline constexpr std::size_t kHeldReadsPerThread = 16;

// The hazard slots of one thread. Records are never freed: a thread that ends gives its record
// back for the next thread to take.
struct alignas(64) ThreadSlots {
  std::atomic<const void*> slots[kHeldReadsPerThread] = {};
  std::size_t depth = 0;  // the slots in use; touched by the owning thread only
  std::atomic<bool> in_use{false};
  ThreadSlots* next = nullptr;  // set before the record is published, then fixed
};

// The calling thread's slots; null while the thread is ending (its thread-local state is gone).
ThreadSlots* this_thread_slots() noexcept;
// Whether some thread's slot names `pointer`.
bool is_held_by_a_reader(const void* pointer) noexcept;

}  // namespace snapshot_detail

template <typename T>
class SnapshotCell {
 public:
  static constexpr std::size_t kHeldReadsPerThread = snapshot_detail::kHeldReadsPerThread;

  // A read snapshot; valid while the view lives.
  class View {
   public:
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
      if (slot_ != nullptr) {
        slot_->store(nullptr, std::memory_order_release);
        --owner_->depth;
      }
    }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    const T* get() const noexcept { return value_; }

   private:
    friend class SnapshotCell;
    View(const T* value, std::atomic<const void*>* slot, snapshot_detail::ThreadSlots* owner) noexcept
        : value_(value), slot_(slot), owner_(owner) {}
    explicit View(std::shared_ptr<const T> held) noexcept : value_(held.get()), held_(std::move(held)) {}

    const T* value_;
    std::atomic<const void*>* slot_ = nullptr;
    snapshot_detail::ThreadSlots* owner_ = nullptr;
    std::shared_ptr<const T> held_;  // only for a read that had no slot
  };

  SnapshotCell() : SnapshotCell(T{}) {}
  explicit SnapshotCell(T initial) : owner_(std::make_shared<const T>(std::move(initial))) {
    current_.store(owner_.get(), std::memory_order_release);
  }
  // No reader may hold a view any more.
  ~SnapshotCell() = default;
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  View read() const {
    snapshot_detail::ThreadSlots* slots = snapshot_detail::this_thread_slots();
    if (slots != nullptr && slots->depth < kHeldReadsPerThread) {
      std::atomic<const void*>& slot = slots->slots[slots->depth];
      const T* seen = current_.load(std::memory_order_relaxed);
      while (true) {
        // The slot must be visible to writers before the pointer is checked again.
        slot.store(seen, std::memory_order_seq_cst);
        const T* now = current_.load(std::memory_order_seq_cst);
        if (now == seen) break;
        seen = now;
      }
      ++slots->depth;
      return View(seen, &slot, slots);
    }
    std::lock_guard lock(writer_mutex_);
    return View(owner_);
  }

  // Publishes `value` as the new snapshot.
  void replace(T value) {
    update([&value](const T&) { return std::move(value); });
  }

  // Publishes what `change` makes of the current snapshot (called under the writer lock: it must
  // not use this cell).
  template <typename Change>
  void update(Change&& change) {
    std::vector<std::shared_ptr<const T>> released;
    {
      std::lock_guard lock(writer_mutex_);
      auto next = std::make_shared<const T>(change(*owner_));
      current_.exchange(next.get(), std::memory_order_seq_cst);
      retired_.push_back(std::exchange(owner_, std::move(next)));
      for (auto it = retired_.begin(); it != retired_.end();) {
        if (snapshot_detail::is_held_by_a_reader(it->get())) {
          ++it;
        } else {
          released.push_back(std::move(*it));
          it = retired_.erase(it);
        }
      }
    }
    // `released` goes here, outside the lock.
  }

 private:
  std::atomic<const T*> current_{nullptr};
  mutable std::mutex writer_mutex_;
  std::shared_ptr<const T> owner_;                  // guarded by writer_mutex_: the current snapshot
  std::vector<std::shared_ptr<const T>> retired_;  // guarded by writer_mutex_: replaced, maybe still read
};

}  // namespace quarn
