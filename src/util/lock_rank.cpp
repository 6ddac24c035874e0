#include "util/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarn {

std::string_view to_string(LockLevel level) {
  switch (level) {
    case LockLevel::framework: return "framework";
    case LockLevel::monitor_pipeline: return "monitor_pipeline";
    case LockLevel::reader_queue_storage: return "reader_queue_storage";
    case LockLevel::sync_event_queue: return "sync_event_queue";
    case LockLevel::item_status_tracker: return "item_status_tracker";
    case LockLevel::item_status_pending_tree: return "item_status_pending_tree";
    case LockLevel::logical_item_shadow: return "logical_item_shadow";
    case LockLevel::notification_center: return "notification_center";
    case LockLevel::state_store: return "state_store";
    case LockLevel::leaf: return "leaf";
    case LockLevel::preferences: return "preferences";
    case LockLevel::database: return "database";
  }
  return "unknown";
}

namespace lock_rank {
namespace {

struct Held {
  LockLevel level;
  const void* mutex;
  int count;
};

// The ranked locks this thread holds, in the order taken. A handful at most.
std::vector<Held>& held() {
  thread_local std::vector<Held> locks;
  return locks;
}

Held* find(const void* mutex) {
  auto& locks = held();
  auto found = std::find_if(locks.rbegin(), locks.rend(), [&](const Held& h) { return h.mutex == mutex; });
  return found == locks.rend() ? nullptr : &*found;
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
  if (Held* again = find(mutex)) {
    ++again->count;
    return;
  }
  for (const Held& h : held()) {
    if (static_cast<int>(h.level) >= static_cast<int>(level)) violation(level, h.level);
  }
  held().push_back({level, mutex, 1});
}

void on_acquired_without_check(LockLevel level, const void* mutex) {
  if (Held* again = find(mutex)) {
    ++again->count;
    return;
  }
  held().push_back({level, mutex, 1});
}

void on_release(const void* mutex) {
  auto& locks = held();
  auto found = std::find_if(locks.rbegin(), locks.rend(), [&](const Held& h) { return h.mutex == mutex; });
  if (found == locks.rend()) return;
  if (--found->count == 0) locks.erase(std::next(found).base());
}

int held_count() { return static_cast<int>(held().size()); }

}  // namespace lock_rank
}  // namespace quarn
