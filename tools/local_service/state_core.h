// What the stores of the loopback service's state share: one SQLite database, the mutex that guards
// it, the content store, the service's options and address, the ids and settings kept in the
// database, and the notices of events appended by the change under way.
//
// Owned by ServiceState; each store holds a StoreBase that refers to it. One mutex (`mutex_`) guards
// the database and every member of the core and of the stores; a store's public operation takes it
// (through StateTransaction or a lock_guard), and the helpers a store offers to its siblings run with
// it already held. The content store guards itself. The event listener is called after the mutex is
// released, on the thread that made the change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_service/content_store.h"
#include "local_service/database.h"
#include "local_service/service_types.h"

namespace quarn::local_service {

class StateCore {
 public:
  StateCore(const std::optional<std::filesystem::path>& data_dir, StateOptions options);
  StateCore(const StateCore&) = delete;
  StateCore& operator=(const StateCore&) = delete;

  // With `mutex_` held:
  Id next_id();
  std::string meta(const std::string& key, const std::string& fallback = "");
  void set_meta(const std::string& key, const std::string& value);

  const StateOptions options_;
  std::string base_url_;
  std::function<void(const std::vector<EventNotice>&)> listener_;
  std::vector<EventNotice> pending_notices_;  // appended by the change under way

  mutable std::mutex mutex_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<ContentStore> contents_;  // guards itself

 private:
  void create_schema();
};

// The base of every store: the names of the shared core its operations use.
class StoreBase {
 public:
  StoreBase(const StoreBase&) = delete;
  StoreBase& operator=(const StoreBase&) = delete;

 protected:
  explicit StoreBase(StateCore& core)
      : core_(core), options_(core.options_), base_url_(core.base_url_), mutex_(core.mutex_), db_(core.db_),
        contents_(core.contents_) {}
  ~StoreBase() = default;

  Id next_id() { return core_.next_id(); }
  std::string meta(const std::string& key, const std::string& fallback = "") { return core_.meta(key, fallback); }
  void set_meta(const std::string& key, const std::string& value) { core_.set_meta(key, value); }

  friend class StateTransaction;

  StateCore& core_;
  const StateOptions& options_;
  const std::string& base_url_;
  std::mutex& mutex_;
  std::unique_ptr<Database>& db_;
  std::unique_ptr<ContentStore>& contents_;
};

}  // namespace quarn::local_service
