/*
 * Requests wait their turn per identifier: a caller first passes block_until_operation_allowed,
 * sends, and then reports the result with one of the mark methods, which moves the state the next
 * caller waits on. That state is two maps, a failure count and a reopening time in monotonic
 * seconds, where a missing entry means no failures and an open bucket. Failures and suggested
 * delays both set the reopening time through update_with_suggested_backoff_time.
 * ExponentialBackoff wraps each access to the maps in its mutex, while BackoffBudget relies on its
 * caller for that.
 */
#include "util/network/backoff_budget.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "util/app_metric_sink.h"
#include "util/network/http_errors.h"

namespace quarn {
namespace {

class SystemBackoffClock final : public BackoffClock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override { background_thread_sleep(Seconds(seconds)); }
};

double default_random() {
  // One engine per thread, each seeded on first use, so drawing a number needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string local_text(std::chrono::system_clock::time_point t) {
  const std::time_t stamp = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&stamp, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

}  // namespace

std::chrono::system_clock::time_point BackoffClock::to_utc(double monotonic_seconds) {
  // The distance from the present carries over between the clocks: with monotonic() at 100, the
  // point 130 becomes the system time now plus 30 seconds. The result follows the wall clock as
  // set at the moment of the call, so it suits messages and not waiting.
  const double offset = monotonic_seconds - monotonic();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(offset));
}

std::shared_ptr<BackoffClock> system_backoff_clock() {
  static const auto clock = std::make_shared<SystemBackoffClock>();
  return clock;
}

BackoffBudget::BackoffBudget(std::shared_ptr<BackoffClock> clock, double backoff_time_multiplier,
                             double max_time_range, RandomSource random)
    : clock_(clock ? std::move(clock) : system_backoff_clock()),
      multiplier_(backoff_time_multiplier),
      max_time_range_(max_time_range),
      random_(random ? std::move(random) : RandomSource(&default_random)) {}

int BackoffBudget::failure_round(std::string_view identifier) const {
  auto it = rounds_.find(identifier);
  return it == rounds_.end() ? 0 : it->second;
}

double BackoffBudget::time_until_open(std::string_view identifier) const {
  auto it = next_allowed_.find(identifier);
  if (it == next_allowed_.end()) return 0.0;
  // An entry outlives its closure, so the result turns negative once the time has passed;
  // is_open() counts that as open.
  return std::min(it->second - clock_->monotonic(), max_time_range_);
}

void BackoffBudget::mark_operation_failed(std::string_view identifier) {
  // When several requests are in flight and fail together, the first failure normally closes the
  // bucket and the rest stop here, so one outage does not raise the round once per request.
  if (!is_open(identifier)) return;
  auto [it, inserted] = rounds_.try_emplace(std::string(identifier), 0);
  const int round = ++it->second;
  // With a multiplier of 1 and a range of 60, round 3 gives a ceiling of 8 seconds and round 6
  // gives 64, cut to 60. A random value of 0.25 in round 3 then closes the bucket for 2 seconds.
  // The random share spreads out clients that failed at the same moment.
  const double ceiling = std::min(multiplier_ * std::pow(2.0, round), max_time_range_);
  update_with_suggested_backoff_time(identifier, random_() * ceiling);
}

void BackoffBudget::update_with_suggested_backoff_time(std::string_view identifier, double delay) {
  // A suggestion (a service's Retry-After among them) closes the bucket for at most the longest
  // wait: none may close it for the life of the process, nor lie beyond what the clock can say.
  delay = std::isfinite(delay) ? std::clamp(delay, 0.0, max_time_range_) : max_time_range_;
  const double candidate = clock_->monotonic() + delay;
  auto it = next_allowed_.find(identifier);
  // The later reopening time wins: a bucket closed until 100 stays so when a delay of 5 arrives at
  // 90, since 95 is earlier.
  if (it != next_allowed_.end() && it->second >= candidate) return;
  if (it == next_allowed_.end()) {
    next_allowed_.emplace(std::string(identifier), candidate);
  } else {
    it->second = candidate;
  }
  QLOG_DEBUG("Operations with identifier \"{}\" will next be allowed at {} (in {})", identifier,
             fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(clock_->to_utc(candidate))),
             delay);
}

void BackoffBudget::mark_operation_succeeded(std::string_view identifier) {
  QLOG_DEBUG("Operation with identifier \"{}\" has succeeded!", identifier);
  auto it = next_allowed_.find(identifier);
  if (it != next_allowed_.end()) {
    QLOG_DEBUG("Clearing backoff time for operations with identifier \"{}\". An operation of that type succeeded",
               identifier);
    // Success ends a closure even if its time has not come, including one set by a suggested
    // delay.
    next_allowed_.erase(it);
  }
  auto round = rounds_.find(identifier);
  if (round != rounds_.end()) round->second = 0;
}

void ExponentialBackoff::block_until_operation_allowed(std::string_view identifier, double limit) {
  BackoffClock& clock = budget_.clock();
  for (;;) {
    // Read afresh on each pass, because other threads may lengthen or clear the closure while this
    // one sleeps.
    const double wait = time_until_open(identifier);
    if (wait >= limit) {
      const double now = clock.monotonic();
      // A wait below zero means the bucket is already open; the max keeps the reported time from
      // lying in the past.
      const auto allowed_after = clock.to_utc(now + std::max(wait, 0.0));
      const auto deadline = clock.to_utc(now + limit);
      throw BackoffTimeout(fmt::format("Budget will not allow us to execute until {}, but the timeout will/has "
                                       "expired at {}",
                                       local_text(allowed_after), local_text(deadline)),
                           allowed_after);
    }
    const double started = clock.monotonic();
    if (wait > 0) {
      QLOG_INFO("Holding operation with identifier {} for {} seconds", identifier, wait);
      clock.sleep(wait);
    }
    {
      // The sleep ran without the lock, so the bucket may have been closed again meanwhile.
      // Returning reserves nothing: several waiters can pass together.
      std::lock_guard lock(mutex_);
      if (budget_.is_open(identifier)) return;
    }
    // The limit covers all passes together. With a limit of 10 and a sleep of 3, 7 remain, so a
    // new closure of 8 seconds makes the next pass throw.
    limit -= clock.monotonic() - started;
  }
}

void ExponentialBackoff::mark_operation_failed(std::string_view identifier) {
  {
    std::lock_guard lock(mutex_);
    budget_.mark_operation_failed(identifier);
  }
  // Recorded after the lock is released, so threads asking for the budget do not wait for the
  // metric.
  AppMetric metric;
  metric.metric_type = "OPERATION_FAILED";
  metric.module = "exponential_backoff";
  metric.extra_tags["operation_identifier"] = std::string(identifier);
  record_app_metric(metric);
}

void ExponentialBackoff::mark_operation_succeeded(std::string_view identifier) {
  std::lock_guard lock(mutex_);
  budget_.mark_operation_succeeded(identifier);
}

void ExponentialBackoff::update_with_suggested_backoff_time(std::string_view identifier, double delay) {
  std::lock_guard lock(mutex_);
  budget_.update_with_suggested_backoff_time(identifier, delay);
}

int ExponentialBackoff::failure_round(std::string_view identifier) const {
  std::lock_guard lock(mutex_);
  return budget_.failure_round(identifier);
}

double ExponentialBackoff::time_until_open(std::string_view identifier) const {
  std::lock_guard lock(mutex_);
  return budget_.time_until_open(identifier);
}

}  // namespace quarn
