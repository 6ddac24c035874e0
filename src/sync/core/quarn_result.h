// The result of every operation of the cloud API facade, and the builder that turns an API answer
// into one: success, or the failure reason by which the engine alone chooses its reaction.
//
//   QuarnResult r = QuarnResultBuilder().from_sdk_result(api_result);
//   if (!r.is_success()) ... r.failure_reason() ...
//   QuarnResult gone({.failure_reason = SyncFailureReason::ITEM_DELETED});
//
// The builder reads, in order: the HTTP status, a WWW-Authenticate header, the error code of a
// JSON error body (by its media type; a charset parameter does not hide it), the policy source,
// the failed sync-state preconditions, and last a per-call adjuster. Every look-up into the error
// body is guarded: a missing or malformed member is logged and treated as absent, so building a
// result never raises.
//
// Results are immutable values (shared as `std::shared_ptr<const QuarnResult>` where they cross
// threads); the builder is stateless. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quarnsdk_internal/api_result.h"
#include "sync/core/sync_failure_reason.h"
#include "util/notification.h"

namespace quarn {

class QuarnResult {
 public:
  // On success: the parsed body, or the raw body stream of a download.
  using Item = std::variant<std::monostate, nlohmann::json, std::shared_ptr<StreamedResponseBody>>;

  struct Fields {
    std::string_view failure_reason = SyncFailureReason::NONE;
    Item quarn_item;
    // On a failed answer {"status_code", "response_data"}; on a back-off timeout {"retry-after"};
    // otherwise null.
    nlohmann::json error_info;
    nlohmann::json links = nlohmann::json::object();
    std::optional<int> source_port;
    std::optional<SslCipher> ssl_cipher;  // successful results only
  };

  QuarnResult() = default;
  explicit QuarnResult(Fields fields) : fields_(std::move(fields)) {}

  bool is_success() const { return fields_.failure_reason == SyncFailureReason::NONE; }
  std::string_view failure_reason() const { return fields_.failure_reason; }
  const Item& quarn_item() const { return fields_.quarn_item; }
  // The parsed body of a success, or null.
  const nlohmann::json& quarn_item_json() const;
  const nlohmann::json& error_info() const { return fields_.error_info; }
  const nlohmann::json& links() const { return fields_.links; }
  const std::optional<int>& source_port() const { return fields_.source_port; }
  const std::optional<SslCipher>& ssl_cipher() const { return fields_.ssl_cipher; }
  // All fields: a copy with changes is a new result built from a changed copy of them.
  const Fields& fields() const { return fields_; }

  // "SUCCESS" or "FAILED", then " " and the reason when there is one, " Quarn item=[...]" when there
  // is an item and " Error info=[...]" when there is error information.
  std::string to_string() const;
  // The text that groups like failures for telemetry: the status word, the reason, and " Error
  // info=" with the kind of the error information ("dict" or "NoneType").
  std::string get_unique_unformatted_message() const;

 private:
  Fields fields_;
};

// Posted when a result's reason is TERMS_OF_SERVICE_REQUIRED; the user interface signs the user out.
class TermsOfServiceRequiredNotification final : public NotificationType<TermsOfServiceRequiredNotification> {
 public:
  static constexpr std::string_view class_name = "TermsOfServiceRequiredNotification";
};

// Maps the reason so far, with the answer's error code (empty when none) and error body, to the
// reason of the result.
using FailureReasonAdjuster =
    std::function<std::string_view(std::string_view reason, const std::string& error_code, const nlohmann::json& body)>;

class QuarnResultBuilder {
 public:
  QuarnResult from_sdk_result(const APIResult& api_result, bool return_raw_stream = false,
                              const FailureReasonAdjuster& failure_reason_adjuster_callback = {}) const;

  // The reason of the service's error code (lower case), or none for a code the table lacks.
  static std::optional<std::string_view> reason_for_error_code(std::string_view code);

  // The per-call adjusters.
  // ITEM_DELETED becomes PARENT_ITEM_DELETED (creating an item in a parent that is gone).
  static std::string_view map_any_item_deleted_to_parent_item_deleted(std::string_view reason, const std::string&,
                                                                      const nlohmann::json&);
  // ITEM_LOCKED becomes ITEM_LOCKED_AGAINST_DOWNLOADS (downloads).
  static std::string_view map_locked_to_locked_against_download(std::string_view reason, const std::string&,
                                                                const nlohmann::json&);
};

}  // namespace quarn
