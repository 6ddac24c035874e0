/*
 * Keeps one weakly held listener behind a mutex; a notification turns it into a shared pointer
 * under the lock and calls it after the lock is released.
 */
#include "db_model/db_full_disk.h"

#include <mutex>

namespace quarn {
namespace {

struct Registry {
  std::mutex mutex;
  std::weak_ptr<DBFullDiskListener> listener;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void set_db_full_disk_listener(std::weak_ptr<DBFullDiskListener> listener) {
  Registry& held = registry();
  std::lock_guard lock(held.mutex);
  held.listener = std::move(listener);
}

void notify_db_full_disk(const std::string& db_sys_path) {
  // Outlives the locked block, so the listener cannot be destroyed during the call.
  std::shared_ptr<DBFullDiskListener> listener;
  {
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    listener = held.listener.lock();
  }
  if (listener) listener->on_database_disk_full(db_sys_path);
}

}  // namespace quarn
