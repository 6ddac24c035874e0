// Every engine lock has a level, and a thread takes locks in increasing level only: holding a lock,
// it may take only locks of a greater level. The table below is the whole order of the engine; a new
// lock gets its level here, between the existing ones, before it is used.
//
//   RankedRecursiveMutex mutex_{LockLevel::sync_event_queue};
//   std::lock_guard guard(mutex_);
//
// In debug builds each thread keeps the list of ranked locks it holds, and taking a lock whose level
// is not greater than every level held (databases apart, see below) aborts the process with both levels named: the order is
// checked on every acquisition that tests make, not only on the ones that happen to deadlock.
// Re-entering a recursive mutex the thread already holds is allowed. try_lock never aborts (it
// cannot deadlock); the lock it takes counts as held. In release builds the classes are plain
// mutexes. Waits use std::condition_variable_any, whose unlock and re-lock go through the check.
#pragma once

#include <mutex>
#include <string_view>

namespace quarn {

// Spaced by 100 so that new locks fit between. Higher in the list = taken first.
enum class LockLevel : int {
  // The application object's sign-in lock: held across a whole start of sync, which builds and
  // starts the framework.
  sync_app_authentication = 50,
  framework = 100,
  monitor_pipeline = 200,               // one per side
  reader_queue_storage = 300,           // a reader queue's storage mutex
  sync_event_queue = 400,               // one per side, recursive
  item_status_tracker = 500,            // not recursive
  item_status_pending_tree = 510,       // taken inside the tracker's lock
  logical_item_shadow = 600,            // one per side
  question_prefs = 650,                 // the question preferences; held across a preference write, which posts
  notification_center = 700,            // notification handlers run holding it
  shell_service_queue = 740,           // a shell service's deferral queue; held while deferred work runs
  shell_service_host = 760,            // a shell service's host lock; held while it opens or closes its socket
  state_store = 800,                    // the cloud monitor's and the local state store; never post under it
  session_renewal = 850,                // the process's token requests; held across a refresh, never while posting
  drive_channel = 870,                  // the drive channel's client: held across one call, never while posting
  ui_channel = 880,                     // the external UI channel's client: held across one message
  leaf = 900,  // a reader queue's read condition, retry evaluators, progress, watchdog, authentication manager
  preferences = 1000,
  // One per file, recursive; held around each statement and each whole transaction. The one level
  // of which a thread may hold several locks: a migration or a check reads one file while another's
  // transaction is open, and nothing under a database lock takes any other ranked lock.
  database = 1100,
};

std::string_view to_string(LockLevel level);

namespace lock_rank {

#ifndef NDEBUG
inline constexpr bool checked = true;
#else
inline constexpr bool checked = false;
#endif

// What the mutexes below call; `mutex` identifies the lock for re-entry. Exposed for tests and for
// locks that cannot be one of the classes below.
void on_acquire(LockLevel level, const void* mutex);  // before blocking; aborts on a violation
void on_acquired_without_check(LockLevel level, const void* mutex);
void on_release(const void* mutex);
// How many ranked locks the calling thread holds (debug builds; 0 in release builds).
int held_count();

}  // namespace lock_rank

template <typename Mutex>
class BasicRankedMutex {
 public:
  explicit BasicRankedMutex(LockLevel level) : level_(level) {}
  BasicRankedMutex(const BasicRankedMutex&) = delete;
  BasicRankedMutex& operator=(const BasicRankedMutex&) = delete;

  void lock() {
    if constexpr (lock_rank::checked) lock_rank::on_acquire(level_, this);
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if constexpr (lock_rank::checked) lock_rank::on_acquired_without_check(level_, this);
    return true;
  }
  void unlock() {
    if constexpr (lock_rank::checked) lock_rank::on_release(this);
    mutex_.unlock();
  }

  LockLevel level() const { return level_; }

 private:
  Mutex mutex_;
  LockLevel level_;
};

using RankedMutex = BasicRankedMutex<std::mutex>;
using RankedRecursiveMutex = BasicRankedMutex<std::recursive_mutex>;

}  // namespace quarn
