// For tests of change detection: a side's sync event queue as the monitor and its stages see it,
// which records every event it is given and answers `has_work` as the test sets it. Any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/core/sync_event_queue_contract.h"

namespace quarn::test_support {

class RecordingSyncEventQueue final : public SyncEventQueueContract {
 public:
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(sync_event));
  }
  bool has_work() const override { return has_work_.load(); }

  void set_has_work(bool has_work) { has_work_.store(has_work); }
  std::vector<std::shared_ptr<SyncEvent>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SyncEvent>> events_;
  std::atomic<bool> has_work_{false};
};

}  // namespace quarn::test_support
