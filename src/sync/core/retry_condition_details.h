// What a sync event waiting for a retry waits on: its retry condition and the condition's details
// ("wait_time" in seconds for WAIT_TIME, "backoff" for the rate-limit conditions). The condition
// evaluators that act on it are built with the retry condition manager; this is the record the
// event carries.
//
// A record is immutable and shared as `std::shared_ptr<const RetryConditionDetails>`. A back-off
// in the details is shared with the copies of the record and used by one evaluator thread at a
// time.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_utils/backoff.h"
#include "desktop_utils/enum.h"

namespace quarn {

struct RetryCondition {
  QUARN_ENUM_MEMBERS(std::string_view, IMMEDIATE, WAIT_TIME, RATE_LIMIT, RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE, QUOTA)
};

// A detail: seconds, or a back-off (compared by identity).
using RetryConditionDetail = std::variant<double, std::shared_ptr<Backoff>>;

class RetryConditionDetails {
 public:
  // A condition that is no `RetryCondition` member fails the assertion "Unrecognized type of retry
  // condition provided.".
  explicit RetryConditionDetails(std::string_view retry_condition,
                                 std::map<std::string, RetryConditionDetail> condition_details = {});

  std::string_view retry_condition() const { return retry_condition_; }
  const std::map<std::string, RetryConditionDetail>& condition_details() const { return condition_details_; }

  bool operator==(const RetryConditionDetails&) const = default;
  // The condition, then a blank and the details when there are any: "WAIT_TIME {'wait_time': 3}".
  std::string to_string() const;

 private:
  std::string_view retry_condition_;
  std::map<std::string, RetryConditionDetail> condition_details_;
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::RetryConditionDetails> : fmt::formatter<std::string_view> {
  auto format(const quarn::RetryConditionDetails& details, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(details.to_string(), ctx);
  }
};
