/*
 * Turns an API answer into a QuarnResult and renders results as text. A success takes the body or
 * the raw stream; a failure takes exactly one reason, which starts from the HTTP status and can be
 * replaced by each later, more specific source. The small helpers each read one part of the error
 * body and fall back to a neutral answer with a log line, so the builder needs no error handling
 * of its own. The error-code table is sorted and checked at compile time, which the binary search
 * depends on.
 */
#include "sync/core/quarn_result.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "os/text.h"
#include "util/network/content_type.h"

namespace quarn {
namespace {

using Reason = SyncFailureReason;

// The codes are written in lower case, because error_code_of lower-cases the code of an answer
// before the look-up.
struct CodeReason {
  std::string_view code;
  std::string_view reason;
};

// Sorting inside the initialiser lets the entries stand in any order here. The array size has to
// follow the number of entries: too many do not compile, and a larger size leaves
// value-initialised slots that sort to the front.
constexpr auto kCodeReasons = [] {
  std::array<CodeReason, 33> table = {{
      {"internal_server_error", Reason::TRANSIENT_ERROR},
      {"invalid_item", Reason::ITEM_DELETED},
      {"item_name_in_use", Reason::ITEM_NAME_IN_USE},
      {"item_name_invalid", Reason::ITEM_NAME_NOT_VALID},
      {"item_name_too_long", Reason::ITEM_NAME_TOO_LONG},
      {"forbidden_by_policy", Reason::FORBIDDEN_BY_UNKNOWN_POLICY},
      {"access_denied_item_locked", Reason::ITEM_LOCKED},
      {"access_denied_insufficient_permissions", Reason::PERMISSION_ERROR},
      {"forbidden", Reason::AUTHENTICATION_ERROR},
      {"auth_token_invalid", Reason::AUTHENTICATION_ERROR},
      {"api_key_invalid", Reason::AUTHENTICATION_ERROR},
      {"terms_of_service_required", Reason::TERMS_OF_SERVICE_REQUIRED},
      {"bad_digest", Reason::BAD_DIGEST},
      {"file_size_limit_exceeded", Reason::ITEM_TOO_LARGE},
      {"storage_limit_exceeded", Reason::QUOTA_EXCEEDED},
      {"item_content_hash_mismatch", Reason::VERSION_MISMATCH},
      {"folder_not_empty", Reason::FOLDER_NOT_EMPTY},
      {"global_folder_move", Reason::UNEXPECTED_ERROR},
      {"sync_item_move_failure", Reason::UNEXPECTED_ERROR},
      {"collaborated_item_move_failure", Reason::UNEXPECTED_ERROR},
      {"cannot_collaborate_root_folder", Reason::PERMISSION_ERROR},
      {"requested_preview_unavailable", Reason::UNEXPECTED_ERROR},
      {"invalid_request_parameters", Reason::UNEXPECTED_ERROR},
      {"cyclical_folder_structure", Reason::UNEXPECTED_ERROR},
      {"invalid_collaboration", Reason::UNEXPECTED_ERROR},
      {"recent_similar_comment", Reason::UNEXPECTED_ERROR},
      {"rate_limit_exceeded", Reason::COMMUNICATION_ERROR},
      {"access_exception_ekm", Reason::ACCESS_EXCEPTION_EKM},
      {"unauthorized", Reason::AUTHENTICATION_ERROR},
      {"not_found", Reason::ITEM_DELETED},
      {"trashed", Reason::ITEM_DELETED},
      {"precondition_failed", Reason::VERSION_MISMATCH},
      {"cannot_make_collaborated_subfolder_private", Reason::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE},
  }};
  std::sort(table.begin(), table.end(), [](const CodeReason& a, const CodeReason& b) { return a.code < b.code; });
  return table;
}();

// In a sorted table equal codes are neighbours, so comparing each entry with the one before it
// finds every duplicate.
constexpr bool codes_are_unique() {
  for (std::size_t i = 1; i < kCodeReasons.size(); ++i) {
    if (kCodeReasons[i - 1].code == kCodeReasons[i].code) return false;
  }
  return true;
}
// With a duplicate, the reason found would depend on how the sort happened to order two equal
// codes.
static_assert(codes_are_unique(), "an error code is listed twice");

// Kept out of the table because it has no fixed reason: the list of failed preconditions in the
// body decides.
constexpr std::string_view kSyncStatePreconditionFailed = "sync_state_precondition_failed";

// Called only for answers that do not count as successful, so 202 is a failure here.
std::string_view reason_for_status(long status) {
  switch (status) {
    case 202:
      return Reason::RATE_LIMIT;
    case 400:
      return Reason::BAD_REQUEST_ERROR;
    case 413:
      return Reason::ITEM_TOO_LARGE;
    default:
      return Reason::TRANSIENT_ERROR;  // 500, 502, 503, 504 and every other status
  }
}

bool is_json_answer(const APIResult& result) {
  const auto type = result.header("Content-Type");
  return type && is_json_content_type(*type);
}

// The parsed body, or its first entry when a JSON body lists "entries".
nlohmann::json error_body_of(const APIResult& result) {
  const nlohmann::json& body = result.as_dictionary();
  // Without a JSON media type, an object or an "entries" member, the body itself describes the
  // error.
  if (!is_json_answer(result) || !body.is_object() || !body.contains("entries")) return body;
  const auto& entries = body["entries"];
  if (entries.is_array() && !entries.empty()) return entries.front();
  // An "entries" that is empty or not an array leaves the whole body in use.
  QLOG_ERROR("Unable to parse Quarn response");
  return body;
}

// A code that is missing or not a string counts as absent.
std::optional<std::string> error_code_of(const nlohmann::json& body) {
  if (body.is_object()) {
    auto it = body.find("code");
    if (it != body.end() && it->is_string()) {
      return os::ascii_lower(it->get<std::string>());
    }
  }
  QLOG_WARNING("Unable to parse error_code from Quarn response");
  return std::nullopt;
}

// Only the first policy source counts: ["palisor", "x"] gives true, ["x", "palisor"] gives false.
// A malformed body gives false, which leaves the unknown-policy reason in place.
bool is_palisor_policy(const nlohmann::json& body) {
  if (body.is_object()) {
    auto info = body.find("context_info");
    if (info != body.end() && info->is_object()) {
      auto sources = info->find("policy_source");
      if (sources != info->end() && sources->is_array() && !sources->empty() && sources->front().is_string()) {
        return sources->front().get<std::string>() == "palisor";
      }
    }
  }
  QLOG_WARNING("Unable to get policy source");
  return false;
}

// Several preconditions can fail at once, and the order of the checks below ranks them. For
// example ["destination_sync_state", "parent_sync_state"] gives PARENT_ITEM_UNSYNCED. A missing
// list behaves like an empty one and ends in UNEXPECTED_ERROR.
std::string_view reason_for_failed_preconditions(const nlohmann::json& body) {
  std::vector<std::string> failed;
  const nlohmann::json* list = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("failed_preconditions"); it != body.end() && it->is_array()) list = &*it;
  }
  if (list == nullptr) {
    QLOG_WARNING("Unable to get failed preconditions from Quarn response: {}", body.dump());
  } else {
    for (const auto& name : *list) {
      if (name.is_string()) failed.push_back(name.get<std::string>());
    }
  }
  auto has = [&failed](std::string_view name) { return std::find(failed.begin(), failed.end(), name) != failed.end(); };
  if (has("parent_sync_state")) return Reason::PARENT_ITEM_UNSYNCED;
  if (has("target_sync_state")) return Reason::ITEM_DELETED;
  if (has("destination_sync_state")) return Reason::PARENT_ITEM_DELETED;
  QLOG_ERROR("Unexpected precondition failure in a Quarn response: {:>}", body.dump());
  return Reason::UNEXPECTED_ERROR;
}

}  // namespace

const nlohmann::json& QuarnResult::quarn_item_json() const {
  // A static null gives the returned reference something to refer to when the item is a stream or
  // absent. Otherwise the reference lives only as long as this result.
  static const nlohmann::json none;
  const auto* json = std::get_if<nlohmann::json>(&fields_.quarn_item);
  return json ? *json : none;
}

std::string QuarnResult::to_string() const {
  std::string text = is_success() ? "SUCCESS" : fmt::format("FAILED {}", fields_.failure_reason);
  if (const auto* json = std::get_if<nlohmann::json>(&fields_.quarn_item)) {
    text += fmt::format(" Quarn item=[{}]", json->dump());
  } else if (std::holds_alternative<std::shared_ptr<StreamedResponseBody>>(fields_.quarn_item)) {
    text += " Quarn item=[<stream>]";
  }
  if (!fields_.error_info.is_null() && !fields_.error_info.empty()) {
    text += fmt::format(" Error info=[{}]", fields_.error_info.dump());
  }
  return text;
}

// Leaves out the item and the error data, so failures that differ only in ids or bodies give the
// same text. A plain success reads "SUCCESS Error info=NoneType".
std::string QuarnResult::get_unique_unformatted_message() const {
  std::string text = is_success() ? "SUCCESS" : fmt::format("FAILED {}", fields_.failure_reason);
  return text + " Error info=" + (fields_.error_info.is_null() ? "NoneType" : "dict");
}

std::optional<std::string_view> QuarnResultBuilder::reason_for_error_code(std::string_view code) {
  auto it = std::lower_bound(kCodeReasons.begin(), kCodeReasons.end(), code,
                             [](const CodeReason& entry, std::string_view key) { return entry.code < key; });
  // lower_bound gives the first entry not less than the code, which may be a different one, hence
  // the comparison.
  if (it == kCodeReasons.end() || it->code != code) return std::nullopt;
  return it->reason;
}

std::string_view QuarnResultBuilder::map_any_item_deleted_to_parent_item_deleted(std::string_view reason,
                                                                                const std::string&,
                                                                                const nlohmann::json&) {
  return reason == Reason::ITEM_DELETED ? Reason::PARENT_ITEM_DELETED : reason;
}

std::string_view QuarnResultBuilder::map_locked_to_locked_against_download(std::string_view reason,
                                                                          const std::string&,
                                                                          const nlohmann::json&) {
  return reason == Reason::ITEM_LOCKED ? Reason::ITEM_LOCKED_AGAINST_DOWNLOADS : reason;
}

QuarnResult QuarnResultBuilder::from_sdk_result(const APIResult& api_result, bool return_raw_stream,
                                                const FailureReasonAdjuster& failure_reason_adjuster_callback) const {
  if (api_result.is_successful()) {
    QuarnResult::Item item;
    // The stream is handed over only when asked for and present; otherwise the body is parsed,
    // even for a caller that wanted a stream.
    if (return_raw_stream && api_result.get_response_stream()) {
      item = api_result.get_response_stream();
    } else {
      item = api_result.as_dictionary();
    }
    return QuarnResult({.failure_reason = Reason::NONE,
                        .quarn_item = std::move(item),
                        .error_info = nullptr,
                        .links = api_result.links(),
                        .source_port = api_result.source_port(),
                        .ssl_cipher = api_result.ssl_cipher()});
  }

  const nlohmann::json body = error_body_of(api_result);
  std::string_view reason = reason_for_status(api_result.get_status_code());
  // Outranks the status but not the error code: with this header and the code "not_found" the
  // reason ends as ITEM_DELETED.
  if (api_result.header("WWW-Authenticate")) reason = Reason::AUTHENTICATION_ERROR;
  std::string code;
  if (is_json_answer(api_result)) {
    code = error_code_of(body).value_or("");
    // A code the table lacks leaves the reason from the status or header standing.
    if (auto mapped = reason_for_error_code(code)) reason = *mapped;
    // The table can only say that some policy forbids the item; the body tells whether it was this
    // one.
    if (reason == Reason::FORBIDDEN_BY_UNKNOWN_POLICY && is_palisor_policy(body)) {
      reason = Reason::FORBIDDEN_BY_PALISOR_POLICY;
    }
    if (code == kSyncStatePreconditionFailed) reason = reason_for_failed_preconditions(body);
  }
  // Runs for answers without JSON too, then with an empty code. The result stores the returned
  // reason as a view, so an adjuster has to return text that outlives the result.
  if (failure_reason_adjuster_callback) reason = failure_reason_adjuster_callback(reason, code, body);
  // Checked after the adjuster, so a reason it replaced is not reported as unexpected.
  if (reason == Reason::UNEXPECTED_ERROR) QLOG_ERROR("Unexpected error_code in a Quarn response: {:>}", code);

  return QuarnResult({.failure_reason = reason,
                      .quarn_item = {},
                      .error_info = {{"status_code", api_result.get_status_code()}, {"response_data", body}},
                      .links = api_result.links(),
                      .source_port = api_result.source_port(),
                      .ssl_cipher = std::nullopt});
}

}  // namespace quarn
