// A deferred result: fulfilled with a value or rejected with an exception, exactly once.
//
// Promises are shared handles (copies refer to one result). Completion callbacks run once the
// promise settles, on the thread that settles it, or at once on the registering thread when it
// already has; they run outside the promise's mutex, in registration order, and an exception
// from one is logged and does not stop the others. `all_of` combines promises: it is fulfilled
// with every value, in order, once all are fulfilled, and rejected with the first rejection.
// Any thread may use a promise; the shared state's mutex guards the result and the callbacks.
#pragma once

#include "desktop_utils/seconds.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarn {

// The wait for a promise ran out of time.
class PromiseTimeout : public std::runtime_error {
 public:
  PromiseTimeout() : std::runtime_error("The promise was not settled in time") {}
};

namespace promise_detail {
// Logs an exception that escaped a completion callback (the settling thread goes on).
void log_callback_failure();
}  // namespace promise_detail

template <typename T>
class Promise {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using FulfilledCallback = std::conditional_t<std::is_void_v<T>, std::function<void()>, std::function<void(const Stored&)>>;
  using RejectedCallback = std::function<void(std::exception_ptr)>;

  Promise() : state_(std::make_shared<State>()) {}

  void fulfill()
    requires std::is_void_v<T>
  {
    settle(std::monostate{}, nullptr);
  }
  template <typename U = T>
    requires(!std::is_void_v<T> && std::is_convertible_v<U &&, Stored>)
  void fulfill(U&& value) {
    settle(Stored(std::forward<U>(value)), nullptr);
  }
  void reject(std::exception_ptr error) { settle(std::nullopt, error ? error : std::make_exception_ptr(std::logic_error("rejected"))); }

  bool is_pending() const { return !settled(); }
  bool is_fulfilled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  bool is_rejected() const {
    std::lock_guard lock(state_->mutex);
    return state_->error != nullptr;
  }

  // Waits until settled, at most `timeout` (no value: without limit); returns whether it is.
  bool wait(std::optional<Seconds> timeout = std::nullopt) const {
    std::unique_lock lock(state_->mutex);
    auto done = [this] { return state_->value.has_value() || state_->error != nullptr; };
    if (!timeout) {
      state_->settled_changed.wait(lock, done);
      return true;
    }
    return state_->settled_changed.wait_for(lock, wait_span(*timeout), done);
  }

  // The value once fulfilled; rethrows the rejection; PromiseTimeout when `timeout` runs out.
  T get(std::optional<Seconds> timeout = std::nullopt) const {
    if (!wait(timeout)) throw PromiseTimeout();
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // Registers the completion callbacks (either may be empty).
  void on_completion(FulfilledCallback on_fulfilled, RejectedCallback on_rejected = {}) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->value && !state_->error) {
      state_->callbacks.push_back({std::move(on_fulfilled), std::move(on_rejected)});
      return;
    }
    lock.unlock();
    run_callback({std::move(on_fulfilled), std::move(on_rejected)});
  }

 private:
  struct Callbacks {
    FulfilledCallback on_fulfilled;
    RejectedCallback on_rejected;
  };
  struct State {
    std::mutex mutex;  // guards everything below
    std::condition_variable settled_changed;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<Callbacks> callbacks;
  };

  bool settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->error != nullptr;
  }

  // A second settlement is a programming error: the first result stands.
  void settle(std::optional<Stored> value, std::exception_ptr error) {
    std::vector<Callbacks> callbacks;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->error) throw std::logic_error("A promise can only be settled once");
      if (value)
        state_->value.emplace(std::move(*value));
      else
        state_->error = error;
      callbacks.swap(state_->callbacks);
      state_->settled_changed.notify_all();
    }
    for (auto& callback : callbacks) run_callback(callback);
  }

  void run_callback(const Callbacks& callback) const {
    try {
      std::exception_ptr error;
      {
        std::lock_guard lock(state_->mutex);
        error = state_->error;
      }
      if (error) {
        if (callback.on_rejected) callback.on_rejected(error);
      } else if (callback.on_fulfilled) {
        if constexpr (std::is_void_v<T>) {
          callback.on_fulfilled();
        } else {
          callback.on_fulfilled(*state_->value);  // immutable once set
        }
      }
    } catch (...) {
      promise_detail::log_callback_failure();
    }
  }

  std::shared_ptr<State> state_;
};

// Fulfilled once every promise is (with their values in order), rejected at the first rejection.
template <typename T>
auto all_of(const std::vector<Promise<T>>& promises) {
  using Result = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;
  Promise<Result> combined;
  if (promises.empty()) {
    if constexpr (std::is_void_v<T>)
      combined.fulfill();
    else
      combined.fulfill(std::vector<T>{});
    return combined;
  }
  struct Tally {
    std::mutex mutex;  // guards the members below
    std::size_t remaining;
    bool rejected = false;
    std::vector<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> values;
  };
  auto tally = std::make_shared<Tally>();
  tally->remaining = promises.size();
  tally->values.resize(promises.size());
  auto on_rejected = [combined, tally](std::exception_ptr error) mutable {
    {
      std::lock_guard lock(tally->mutex);
      if (tally->rejected) return;
      tally->rejected = true;
    }
    combined.reject(error);
  };
  for (std::size_t index = 0; index < promises.size(); ++index) {
    auto arrived = [combined, tally, index](auto&&... value) mutable {
      {
        std::lock_guard lock(tally->mutex);
        if (tally->rejected) return;
        if constexpr (sizeof...(value) > 0) tally->values[index].emplace(value...);
        if (--tally->remaining > 0) return;
      }
      if constexpr (std::is_void_v<T>) {
        combined.fulfill();
      } else {
        std::vector<T> values;
        values.reserve(tally->values.size());
        for (auto& value : tally->values) values.push_back(std::move(*value));
        combined.fulfill(std::move(values));
      }
    };
    promises[index].on_completion(arrived, on_rejected);
  }
  return combined;
}

}  // namespace quarn
