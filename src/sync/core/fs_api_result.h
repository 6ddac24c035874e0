// The answer of every file-system operation on either side: the sync APIs return one for each
// create, edit, move, delete, lock change, content read and no-op, and report failures only through
// it (nothing above them sees an exception). The result classes choose the engine's reaction from
// `failure_reason` alone.
//
// `ErrorInfo` holds the details of a failure: named values (among them a time under
// "retry-after"), the failed result of the source content read, or a caught exception.
//
// Results are immutable values, shared as `std::shared_ptr<const FSAPIResult>` where they travel;
// any thread may read one. A content stream in a result is used by one thread at a time.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_utils/exc_info.h"
#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_failure_reason.h"
#include "util/content_stream.h"

namespace quarn {

class FSAPIResult;

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;
using ErrorDetailValue = std::variant<std::int64_t, double, std::string, UtcTime>;
// Named details of a failure ("retry-after": the time from which a retry may be made).
using ErrorDetails = std::map<std::string, ErrorDetailValue>;
using ErrorInfo = std::variant<ErrorDetails, std::shared_ptr<const FSAPIResult>, ExcInfo>;

// "{'retry-after': 2026-01-01 10:00:00.000000}", the result's text form, or the exception's type and
// message.
std::string error_info_to_string(const ErrorInfo& error_info);
// The class of the information, not its value: "ErrorDetails", "FSAPIResult", or the exception's
// type without its namespaces.
std::string error_info_class_name(const ErrorInfo& error_info);
// Equal kinds with equal values (a nested result compares by value).
bool error_info_equal(const ErrorInfo& a, const ErrorInfo& b);

class FSAPIResult {
 public:
  explicit FSAPIResult(bool succeeded, std::string_view failure_reason = SyncFailureReason::NONE,
                       std::shared_ptr<const SyncEventUpdatedFields> target_item_updated_fields = nullptr,
                       std::shared_ptr<ContentStream> content_stream = nullptr,
                       std::optional<ErrorInfo> error_info = std::nullopt,
                       std::optional<std::string> failure_source_fs_name = std::nullopt);

  bool succeeded() const { return succeeded_; }
  std::string_view failure_reason() const { return failure_reason_; }
  // The fields of the item on the side where the operation ran, for the last-sync item store.
  const std::shared_ptr<const SyncEventUpdatedFields>& target_item_updated_fields() const {
    return target_item_updated_fields_;
  }
  // The opened content of a file, for reads.
  const std::shared_ptr<ContentStream>& content_stream() const { return content_stream_; }
  const std::optional<ErrorInfo>& error_info() const { return error_info_; }
  const std::optional<std::string>& failure_source_fs_name() const { return failure_source_fs_name_; }

  // All six fields equal (the content stream by identity).
  bool operator==(const FSAPIResult& other) const;

  // "SUCCESS" or "FAILED"; a blank and the reason unless NONE; " Failure source fs=[{}]";
  // " Updated item state=[{}]"; " SyncContentStream"; " Error info=[{}]" (each only when set).
  std::string to_string() const;
  // The first three parts of the text form, then " Error info={}" with the class of the error
  // information: results of the same kind of failure give the same text, by which telemetry groups
  // log lines and metrics.
  std::string get_unique_unformatted_message() const;

 private:
  std::string head() const;

  bool succeeded_;
  std::string_view failure_reason_;
  std::shared_ptr<const SyncEventUpdatedFields> target_item_updated_fields_;
  std::shared_ptr<ContentStream> content_stream_;
  std::optional<ErrorInfo> error_info_;
  std::optional<std::string> failure_source_fs_name_;
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::FSAPIResult> : fmt::formatter<std::string_view> {
  auto format(const quarn::FSAPIResult& result, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(result.to_string(), ctx);
  }
};
