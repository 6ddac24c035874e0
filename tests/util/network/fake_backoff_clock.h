// For tests: a back-off clock that moves only when told to, or when a caller sleeps on it.
#pragma once

#include <mutex>
#include <vector>

#include "util/network/backoff_budget.h"

namespace quarn::test_support {

class FakeBackoffClock final : public BackoffClock {
 public:
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
    now_ += seconds;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double now_ = 1000.0;
  std::vector<double> sleeps_;
};

}  // namespace quarn::test_support
