// Shared by the sources of ServiceState only: the locking transaction and small row helpers.
#pragma once

#include <optional>
#include <string>

#include "local_service/service_state.h"

namespace quarn::local_service {

// Holds the state's mutex and one SQLite transaction. On destruction it rolls back unless
// committed, releases the mutex, and then hands the events appended by a committed change to the
// state's listener.
class StateTransaction {
 public:
  explicit StateTransaction(ServiceState& state) : state_(state), lock_(state.mutex_) { tx_.emplace(*state.db_); }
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
  ServiceState& state_;
  std::unique_lock<std::mutex> lock_;
  std::optional<Transaction> tx_;
  bool committed_ = false;
};

inline std::string id_text(Id id) { return std::to_string(id); }

inline ApiError not_found(const std::string& what = "Not Found") { return ApiError(404, "not_found", what); }


}  // namespace quarn::local_service
