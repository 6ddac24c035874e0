// For tests: records every notification of class N posted through the notification center while it
// lives (copies, in delivery order), from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "support/thread_test_utils.h"
#include "util/notification_center.h"

namespace quarn::test_support {

template <typename N>
class NotificationRecorder {
 public:
  explicit NotificationRecorder(std::function<void(const N&)> on_notification = {})
      : on_notification_(std::move(on_notification)) {
    subscription_ = NotificationCenter::get_shared_instance().subscribe<N>("NotificationRecorder", [this](const N& n) {
      {
        std::lock_guard guard(mutex_);
        received_.push_back(n);
      }
      if (on_notification_) on_notification_(n);
    });
  }
  ~NotificationRecorder() { NotificationCenter::get_shared_instance().unsubscribe("NotificationRecorder", subscription_); }
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  std::vector<N> received() const {
    std::lock_guard guard(mutex_);
    return received_;
  }
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return received_.size();
  }
  // Waits (bounded) until at least `n` notifications arrived.
  bool wait_for_count(std::size_t n) const {
    return quarn::testing::wait_until([&] { return count() >= n; });
  }

 private:
  std::function<void(const N&)> on_notification_;
  mutable std::mutex mutex_;
  std::vector<N> received_;
  Subscription subscription_;
};

}  // namespace quarn::test_support
