/*
 * Keeps, for each thread, a list of the ranked locks it holds and stops the process when a new
 * lock breaks the level order. A blocking lock is checked and then recorded, a lock got by try is
 * recorded without the check, and a release takes one hold off. The list is thread-local, so none
 * of this needs a mutex of its own, but acquire and release must be reported on the same thread.
 */
#include "util/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quarn {

std::string_view to_string(LockLevel level) {
  switch (level) {
    case LockLevel::sync_app_authentication: return "sync_app_authentication";
    case LockLevel::framework: return "framework";
    case LockLevel::monitor_pipeline: return "monitor_pipeline";
    case LockLevel::reader_queue_storage: return "reader_queue_storage";
    case LockLevel::sync_event_queue: return "sync_event_queue";
    case LockLevel::item_status_tracker: return "item_status_tracker";
    case LockLevel::item_status_pending_tree: return "item_status_pending_tree";
    case LockLevel::logical_item_shadow: return "logical_item_shadow";
    case LockLevel::question_prefs: return "question_prefs";
    case LockLevel::notification_center: return "notification_center";
    case LockLevel::shell_service_queue: return "shell_service_queue";
    case LockLevel::shell_service_host: return "shell_service_host";
    case LockLevel::state_store: return "state_store";
    case LockLevel::session_renewal: return "session_renewal";
    case LockLevel::drive_channel: return "drive_channel";
    case LockLevel::ui_channel: return "ui_channel";
    case LockLevel::leaf: return "leaf";
    case LockLevel::preferences: return "preferences";
    case LockLevel::database: return "database";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "unknown";
}

namespace lock_rank {
namespace {

struct Held {
  LockLevel level;
  const void* mutex;
  int count;
};

// The ranked locks this thread holds, in the order taken. Plain arrays, not a container: a
// thread_local with a destructor is gone before the static destructors of the main thread run, and
// those may still take ranked locks (a database closed at exit).
constexpr int max_held = 64;
thread_local Held held_locks[max_held];
thread_local int held_size = 0;

Held* find(const void* mutex) {
  for (int i = held_size - 1; i >= 0; --i) {
    if (held_locks[i].mutex == mutex) return &held_locks[i];
  }
  return nullptr;
}

void push(LockLevel level, const void* mutex) {
  if (held_size == max_held) {
    std::fputs("lock order checker: a thread holds too many ranked locks\n", stderr);
    std::abort();
  }
  // Re-entry raises the count of an existing entry, so the limit of 64 applies to distinct
  // mutexes.
  held_locks[held_size++] = {level, mutex, 1};
}

[[noreturn]] void violation(LockLevel taking, LockLevel holding) {
  std::fprintf(stderr, "lock order violated: taking a %.*s lock (level %d) while holding a %.*s lock (level %d)\n",
               static_cast<int>(to_string(taking).size()), to_string(taking).data(), static_cast<int>(taking),
               static_cast<int>(to_string(holding).size()), to_string(holding).data(), static_cast<int>(holding));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void on_acquire(LockLevel level, const void* mutex) {
  // Re-entry is recognised by address before the levels are compared; otherwise a recursive mutex
  // would fail against its own level.
  if (Held* again = find(mutex)) {
    ++again->count;
    return;
  }
  // The whole list is scanned, since a lock taken by try may have left a greater level below a
  // smaller one. Holding leaf (900), taking state_store (800) aborts; so does a second framework
  // lock (100 >= 100), while a second database lock passes.
  for (int i = 0; i < held_size; ++i) {
    const LockLevel holding = held_locks[i].level;
    const bool nests = holding == level && level == LockLevel::database;
    if (static_cast<int>(holding) >= static_cast<int>(level) && !nests) violation(level, holding);
  }
  push(level, mutex);
}

void on_acquired_without_check(LockLevel level, const void* mutex) {
  if (Held* again = find(mutex)) {
    ++again->count;
    return;
  }
  push(level, mutex);
}

void on_release(const void* mutex) {
  Held* found = find(mutex);
  // A mutex that is not on the list is ignored, and an entry stays until its last hold is
  // released.
  if (found == nullptr || --found->count > 0) return;
  // Locks may be released in any order: with three held, releasing the first moves the other two
  // down one slot and keeps their order.
  std::copy(found + 1, held_locks + held_size, found);
  --held_size;
}

int held_count() { return held_size; }

}  // namespace lock_rank
}  // namespace quarn
