// Shared by the sources of the state's stores only: the locking transaction and small helpers.
#pragma once

#include <optional>
#include <string>

#include "local_service/state_core.h"

namespace quarn::local_service {

// Holds the state's mutex and one SQLite transaction. On destruction it rolls back unless
// committed, releases the mutex, and then hands the events appended by a committed change to the
// state's listener.
class StateTransaction {
 public:
  explicit StateTransaction(StoreBase& store) : state_(store.core_), lock_(state_.mutex_) { tx_.emplace(*state_.db_); }
  ~StateTransaction() {
    tx_.reset();
    auto notices = std::move(state_.pending_notices_);
    state_.pending_notices_.clear();
    auto listener = state_.listener_;
    lock_.unlock();
    if (committed_ && listener && !notices.empty()) {
      try {
        listener(notices);
      } catch (...) {
      }
    }
  }
  StateTransaction(const StateTransaction&) = delete;
  StateTransaction& operator=(const StateTransaction&) = delete;
  void commit() {
    tx_->commit();
    committed_ = true;
  }

 private:
  StateCore& state_;
  std::unique_lock<std::mutex> lock_;
  std::optional<Transaction> tx_;
  bool committed_ = false;
};

inline std::string id_text(Id id) { return std::to_string(id); }

// The mini form of a user's root folder, "All Files".
inline json root_mini_folder() {
  return {{"type", "folder"}, {"id", "0"}, {"sequence_id", nullptr}, {"etag", nullptr}, {"name", "All Files"}};
}

inline ApiError not_found(const std::string& what = "Not Found") { return ApiError(404, "not_found", what); }


}  // namespace quarn::local_service
