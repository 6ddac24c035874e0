// Who hears that a database found its disk full. A statement that fails with "database or disk is
// full" raises its error to the caller as before; the database also tells the one registered
// listener (the engine's disk-full pause), which may then stop the work that writes until there is
// room again. The listener is held weakly: it unregisters simply by going away.
//
// Threads: any thread may notify, usually one that holds the database's lock, so the listener must
// only record and wake its own thread (no notification, no engine lock, no waiting). The registry's
// mutex is a leaf and is never held while the listener runs.
#pragma once

#include <memory>
#include <string>

namespace quarn {

class DBFullDiskListener {
 public:
  virtual ~DBFullDiskListener() = default;
  // `db_sys_path`: the file whose write found no room.
  virtual void on_database_disk_full(const std::string& db_sys_path) noexcept = 0;
};

// Replaces the listener (an empty pointer: none).
void set_db_full_disk_listener(std::weak_ptr<DBFullDiskListener> listener);

// Tells the listener, if there is one, that a write of `db_sys_path` found the disk full.
void notify_db_full_disk(const std::string& db_sys_path);

}  // namespace quarn
