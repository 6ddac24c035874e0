/*
 * Compares the results of file-system operations and puts them into text. `head` writes the part
 * both text forms share; `to_string` then adds the values, `get_unique_unformatted_message` only
 * the kind of the error information. Error information may itself hold a result, so
 * `error_info_to_string` and `error_info_equal` call back into the result class and follow the
 * nesting down.
 */
#include "sync/core/fs_api_result.h"

#include <fmt/chrono.h>

#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/type_name.h"

namespace quarn {

namespace {

std::string detail_to_string(const ErrorDetailValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("'{}'", v);
        } else if constexpr (std::is_same_v<T, UtcTime>) {
          // `%S` prints the fraction as well, since the time counts microseconds; hence the six
          // decimals.
          return fmt::format("{:%Y-%m-%d %H:%M:%S}", v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

std::string error_info_to_string(const ErrorInfo& error_info) {
  if (const auto* details = std::get_if<ErrorDetails>(&error_info)) {
    std::string text = "{";
    bool first = true;
    // The map runs in the order of the names, so equal details give the same text whatever order
    // they were added in.
    for (const auto& [name, value] : *details) {
      if (!first) text += ", ";
      first = false;
      fmt::format_to(std::back_inserter(text), "'{}': {}", name, detail_to_string(value));
    }
    return text + "}";
  }
  if (const auto* result = std::get_if<std::shared_ptr<const FSAPIResult>>(&error_info)) {
    return *result ? (*result)->to_string() : "None";
  }
  const auto& exception = std::get<ExcInfo>(error_info);
  return exception.message.empty() ? exception.type_name
                                   : fmt::format("{}: {}", exception.type_name, exception.message);
}

std::string error_info_class_name(const ErrorInfo& error_info) {
  if (std::holds_alternative<ErrorDetails>(error_info)) return "ErrorDetails";
  if (std::holds_alternative<std::shared_ptr<const FSAPIResult>>(error_info)) return "FSAPIResult";
  return unqualified_name(std::get<ExcInfo>(error_info).type_name);
}

bool error_info_equal(const ErrorInfo& a, const ErrorInfo& b) {
  // Once the kinds are known to be equal, the `std::get` on `b` below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* result = std::get_if<std::shared_ptr<const FSAPIResult>>(&a)) {
    const auto& other = std::get<std::shared_ptr<const FSAPIResult>>(b);
    // The variant's own comparison would compare the pointers by address. Here a null result
    // equals only another null one, and two set results compare by value.
    if (!*result || !other) return *result == other;
    return **result == *other;
  }
  return a == b;
}

FSAPIResult::FSAPIResult(bool succeeded, std::string_view failure_reason,
                         std::shared_ptr<const SyncEventUpdatedFields> target_item_updated_fields,
                         std::shared_ptr<ContentStream> content_stream, std::optional<ErrorInfo> error_info,
                         std::optional<std::string> failure_source_fs_name)
    : succeeded_(succeeded),
      target_item_updated_fields_(std::move(target_item_updated_fields)),
      content_stream_(std::move(content_stream)),
      error_info_(std::move(error_info)),
      failure_source_fs_name_(std::move(failure_source_fs_name)) {
  // The member keeps only a view, and the caller's text may end before the result does. Going from
  // value to name and back yields the enum's own value to keep. A reason outside the enum fails
  // the assertion.
  auto member = enum_name<SyncFailureReason>(failure_reason);
  quarn_assert(member.has_value(), "{} is not a sync failure reason", failure_reason);
  failure_reason_ = *enum_from_name<SyncFailureReason>(*member);
}

bool FSAPIResult::operator==(const FSAPIResult& other) const {
  // Equal pointers settle it, two nulls included; otherwise both must be set and their values
  // equal, so a null never equals a set one.
  auto same_fields = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  if (succeeded_ != other.succeeded_ || failure_reason_ != other.failure_reason_ ||
      !same_fields(target_item_updated_fields_, other.target_item_updated_fields_) ||
      content_stream_ != other.content_stream_ || failure_source_fs_name_ != other.failure_source_fs_name_) {
    return false;
  }
  // After this test either both are set or neither is, so checking one is enough before both are
  // dereferenced below.
  if (error_info_.has_value() != other.error_info_.has_value()) return false;
  return !error_info_ || error_info_equal(*error_info_, *other.error_info_);
}

std::string FSAPIResult::head() const {
  std::string text = succeeded_ ? "SUCCESS" : "FAILED";
  if (failure_reason_ != SyncFailureReason::NONE) fmt::format_to(std::back_inserter(text), " {}", failure_reason_);
  if (failure_source_fs_name_) fmt::format_to(std::back_inserter(text), " Failure source fs=[{}]", *failure_source_fs_name_);
  return text;
}

std::string FSAPIResult::to_string() const {
  std::string text = head();
  if (target_item_updated_fields_) {
    fmt::format_to(std::back_inserter(text), " Updated item state=[{}]", target_item_updated_fields_->to_string());
  }
  if (content_stream_) text += " SyncContentStream";
  if (error_info_) fmt::format_to(std::back_inserter(text), " Error info=[{}]", error_info_to_string(*error_info_));
  return text;
}

// Two failures that differ only in their retry time both end in " Error info=ErrorDetails", where
// `to_string` would tell them apart. The updated item state and the content stream are left out,
// as they vary from item to item.
std::string FSAPIResult::get_unique_unformatted_message() const {
  std::string text = head();
  if (error_info_) fmt::format_to(std::back_inserter(text), " Error info={}", error_info_class_name(*error_info_));
  return text;
}

}  // namespace quarn
