// Ranked mutexes: every engine mutex has a level, and a thread takes locks only in increasing
// level order. This is a stand-in with the interface of the checker (levels, RankedMutex,
// RankedRecursiveMutex) and plain mutexes underneath; the checking version replaces it.
#pragma once

#include <mutex>

namespace quarn {

enum class LockLevel : int {
  framework = 100,
  monitor_pipeline = 200,
  reader_queue_storage = 300,
  sync_event_queue = 400,
  item_status_tracker = 500,
  item_status_pending_tree = 510,
  logical_item_shadow = 600,
  notification_center = 700,
  state_store = 800,
  leaf = 900,
  preferences = 1000,
  database = 1100,
};

template <typename Mutex>
class BasicRankedMutex {
 public:
  explicit BasicRankedMutex(LockLevel level) : level_(level) {}
  BasicRankedMutex(const BasicRankedMutex&) = delete;
  BasicRankedMutex& operator=(const BasicRankedMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  LockLevel level() const { return level_; }

 private:
  Mutex mutex_;
  const LockLevel level_;
};

using RankedMutex = BasicRankedMutex<std::mutex>;
using RankedRecursiveMutex = BasicRankedMutex<std::recursive_mutex>;

}  // namespace quarn
