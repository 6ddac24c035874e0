// A one-shot result handed between threads: one thread sets it, any number wait for it.
//
// The question broker hands out Answers; the thread that shows the question sets them. The value
// is stored before the answer counts as ready, so a waiter that wakes always reads it. One mutex
// guards the value; waits use the monotonic clock.
#pragma once

#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/seconds.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quarn {

// The wait for an answer ran out of time.
class AnswerTimeout : public std::runtime_error {
 public:
  explicit AnswerTimeout(const std::string& message = {}) : std::runtime_error(message) {}
};

template <typename T>
class Answer {
 public:
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // Waits until the result is set (at most `timeout`; no value: without limit) and returns it;
  // raises AnswerTimeout when the time runs out.
  T result(std::optional<Seconds> timeout = std::nullopt) const {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return result_.has_value(); };
    if (!timeout)
      ready_.wait(lock, ready);
    else if (!ready_.wait_for(lock, wait_span(*timeout), ready))
      quarn_verify<AnswerTimeout>().fail();
    return *result_;
  }

  bool is_ready() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

  // Stores the result and wakes every waiter; a second call raises std::runtime_error.
  void set_result(T result) {
    std::lock_guard lock(mutex_);
    quarn_verify<std::runtime_error>().false_(result_.has_value(), "Can only set the result of an Answer once");
    result_.emplace(std::move(result));
    ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;  // guards result_
  mutable std::condition_variable ready_;
  std::optional<T> result_;
};

}  // namespace quarn
