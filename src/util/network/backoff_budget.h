// Back-off budgets: per bucket of requests (`BackoffBudgetIdentifier`), a failure round and a time
// before which no request of the bucket may start. Failures close a bucket for a random delay that
// doubles with each round (up to `max_time_range`); a server's Retry-After suggestion closes it at
// least that long and never shortens a closure; a success opens it and clears its round. Waiting
// callers either sleep until the bucket opens or, when it stays closed beyond their deadline, get
// BackoffTimeout at once without sleeping.
//
// Times are kept on the monotonic clock of the injected `BackoffClock` (seconds); they are turned
// into UTC only for BackoffTimeout and log lines.
//
// Threads: `ExponentialBackoff` is shared by every thread of its network layer; its mutex guards
// the budget and is never held while sleeping or sending. `BackoffBudget` itself takes no lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

// The buckets; their values are also the tag of the OPERATION_FAILED metric.
struct BackoffBudgetIdentifier {
  QUARN_ENUM_MEMBERS(std::string_view, (OLVEC, "OLVEC"), (API_GAT, "GAT"), (AUTO_UPDATE, "autoUpdate"),
                     (DIAGNOSTIC_REPORTER_LOGS, "diagnosticReporterLogs"),
                     (DIAGNOSTIC_REPORTER_TICKET, "diagnosticReporterTicket"), (FILE_INFORMATION, "fileInformation"),
                     (FILE_OPS, "fileOps"), (OAUTH2, "OAuth2"), (REALTIME, "realtime"), (REMOTE_LOGGING, "remoteLogging"),
                     (USER_INFORMATION, "user"), (UNKNOWN, "unknown"))
};

// The passing of time as the budgets see it; tests inject one whose sleep moves its clock.
class BackoffClock {
 public:
  virtual ~BackoffClock() = default;
  virtual double monotonic() = 0;  // seconds on a clock that never steps back
  virtual void sleep(double seconds) = 0;
  // The UTC time that corresponds to a point of `monotonic()`.
  virtual std::chrono::system_clock::time_point to_utc(double monotonic_seconds);
};

// The real clocks: steady_clock, and background_thread_sleep.
std::shared_ptr<BackoffClock> system_backoff_clock();

class BackoffBudget {
 public:
  using RandomSource = std::function<double()>;  // uniform in [0, 1)

  BackoffBudget(std::shared_ptr<BackoffClock> clock, double backoff_time_multiplier, double max_time_range,
                RandomSource random = {});

  int failure_round(std::string_view identifier) const;
  // Seconds until the bucket opens (at most max_time_range); zero or less when open.
  double time_until_open(std::string_view identifier) const;
  bool is_open(std::string_view identifier) const { return time_until_open(identifier) <= 0; }

  // Only while the bucket is open: the round goes up and the bucket closes for a random delay in
  // [0, min(multiplier × 2^round, max_time_range)). A failure while closed changes nothing.
  void mark_operation_failed(std::string_view identifier);
  // Closes the bucket until now + delay, unless it is closed longer already.
  void update_with_suggested_backoff_time(std::string_view identifier, double delay);
  void mark_operation_succeeded(std::string_view identifier);

  BackoffClock& clock() const { return *clock_; }
  double max_time_range() const { return max_time_range_; }

 private:
  std::shared_ptr<BackoffClock> clock_;
  double multiplier_;
  double max_time_range_;
  RandomSource random_;
  std::map<std::string, int, std::less<>> rounds_;
  std::map<std::string, double, std::less<>> next_allowed_;  // monotonic seconds
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffBudget budget) : budget_(std::move(budget)) {}
  ExponentialBackoff(const ExponentialBackoff&) = delete;
  ExponentialBackoff& operator=(const ExponentialBackoff&) = delete;

  // Returns once the bucket is open. Sleeps on the calling thread while it is closed; raises
  // BackoffTimeout without sleeping when the wait is not below `limit` seconds (so a limit that
  // has run out raises even for an open bucket).
  void block_until_operation_allowed(std::string_view identifier, double limit);

  // Also records the OPERATION_FAILED metric.
  void mark_operation_failed(std::string_view identifier);
  void mark_operation_succeeded(std::string_view identifier);
  void update_with_suggested_backoff_time(std::string_view identifier, double delay);

  int failure_round(std::string_view identifier) const;
  double time_until_open(std::string_view identifier) const;
  BackoffClock& clock() const { return budget_.clock(); }

 private:
  mutable std::mutex mutex_;  // guards budget_
  BackoffBudget budget_;
};

}  // namespace quarn
