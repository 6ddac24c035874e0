#include "desktop_utils/snapshot_cell.h"

namespace quarn::snapshot_detail {

namespace {

// Every record ever made, newest first. Records are pushed, never removed.
std::atomic<ThreadSlots*> g_records{nullptr};

thread_local ThreadSlots* tl_slots = nullptr;
thread_local bool tl_ending = false;

// Gives the thread's record back when the thread ends.
struct Release {
  Release() = default;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    tl_ending = true;
    if (tl_slots == nullptr) return;
    tl_slots->depth = 0;
    tl_slots->in_use.store(false, std::memory_order_release);
    tl_slots = nullptr;
  }
};

ThreadSlots* take_record() {
  for (ThreadSlots* record = g_records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    bool free = false;
    if (record->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) return record;
  }
  auto* record = new ThreadSlots();
  record->in_use.store(true, std::memory_order_relaxed);
  ThreadSlots* head = g_records.load(std::memory_order_relaxed);
  do {
    record->next = head;
  } while (!g_records.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
  return record;
}

}  // namespace

ThreadSlots* this_thread_slots() noexcept {
  if (tl_slots != nullptr) return tl_slots;
  if (tl_ending) return nullptr;
  try {
    thread_local Release release;  // its destructor runs as the thread ends
    tl_slots = take_record();
  } catch (...) {
    return nullptr;  // no memory for a record: the read shares ownership instead
  }
  return tl_slots;
}

bool is_held_by_a_reader(const void* pointer) noexcept {
  for (ThreadSlots* record = g_records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    for (const auto& slot : record->slots) {
      if (slot.load(std::memory_order_seq_cst) == pointer) return true;
    }
  }
  return false;
}

}  // namespace quarn::snapshot_detail
