/*
 * Checks a retry condition against the enum when the record is built, and renders the record as
 * one line of text.
 */
#include "sync/core/retry_condition_details.h"

#include "desktop_utils/quarn_assert.h"

namespace quarn {

RetryConditionDetails::RetryConditionDetails(std::string_view retry_condition,
                                             std::map<std::string, RetryConditionDetail> condition_details)
    : condition_details_(std::move(condition_details)) {
  // The argument is a view of the caller's text; going through the member name stores the enum's
  // own text instead.
  auto name = enum_name<RetryCondition>(retry_condition);
  quarn_assert(name.has_value(), "Unrecognized type of retry condition provided.");
  retry_condition_ = *enum_from_name<RetryCondition>(*name);
}

std::string RetryConditionDetails::to_string() const {
  std::string text(retry_condition_);
  if (condition_details_.empty()) return text;
  text += " {";
  bool first = true;
  for (const auto& [name, value] : condition_details_) {
    if (!first) text += ", ";
    first = false;
    fmt::format_to(std::back_inserter(text), "'{}': ", name);
    if (const auto* seconds = std::get_if<double>(&value)) {
      fmt::format_to(std::back_inserter(text), "{}", *seconds);
    } else {
      // The record accepts a null back-off, so it is printed as None, not dereferenced.
      const auto& backoff = std::get<std::shared_ptr<Backoff>>(value);
      text += backoff ? backoff->to_string() : "None";
    }
  }
  text += "}";
  return text;
}

}  // namespace quarn
