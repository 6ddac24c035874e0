/*
 * Builds the requests of the sync-only calls and passes them to `make_request` with the caller's
 * options. The listing calls take those options by value and overwrite the backoff identifier, the
 * JSON requirement and the timeout before sending. Listing, version and realtime calls run inside
 * `timed`, which fixes the metric's module name. The combined file call is not timed here; it
 * chains an information request into a download, the second using the URL found in the first
 * answer.
 */
#include "sync/core/sync_api_client.h"

#include <chrono>

#include "conf/configuration.h"
#include "util/app_metric_sink.h"
#include "util/network/backoff_budget.h"

namespace quarn {
namespace {

constexpr std::string_view kModule = "sync_api_client";

template <typename Call>
APIResult timed(std::string_view method, Call&& call) {
  // The call runs before this returns, so the lambdas below can capture parameters and locals by
  // reference.
  return timed_api_call(kModule, method, std::forward<Call>(call));
}

}  // namespace

void record_api_call_latency(std::string_view module, std::string_view method, std::chrono::milliseconds latency) {
  AppMetric metric;
  metric.metric_type = "API_CALL";
  metric.module = std::string(module);
  metric.is_timer = true;
  metric.extra_tags = {{"method", std::string(method)}};
  // The value is a count of whole milliseconds, already truncated by `timed_api_call`: 1.9 ms is
  // recorded as 1.
  metric.key_values = {{"value", latency.count()}};
  record_app_metric(metric);
}

std::string_view VersionPlatform::of_this_process() { return linux64; }

APIResult SyncAPIClient::get_account_tree(const std::string& folder_id, NetworkOptions request_data) const {
  request_data.identifier = std::string(BackoffBudgetIdentifier::API_GAT);
  request_data.requires_json_response = true;
  // Drops a timeout set by the caller; since the options are a by-value copy, the caller's own
  // object keeps it.
  request_data.timeout.reset();
  return timed("API_CALL_GAT", [&] {
    return make_request({.method = CommunicationMethod::GET, .url = api("folders/" + folder_id + "/items"),
                         .params = {{"view", "subfolder_sync_forked_tree"}}},
                        request_data);
  });
}

APIResult SyncAPIClient::stream_account_tree(const std::string& folder_id, const std::optional<std::string>& marker,
                                             NetworkOptions request_data) const {
  request_data.identifier = std::string(BackoffBudgetIdentifier::API_GAT);
  request_data.requires_json_response = false;
  request_data.timeout.reset();
  Call call{.method = CommunicationMethod::GET, .url = api("folders/" + folder_id + "/items"),
            .params = {{"view", "subfolder_sync_forked_tree"}}, .requires_json_response = false, .download = true};
  // The test is for presence, not content: an empty marker is still sent as a parameter, and an
  // absent one leaves it out.
  if (marker) call.params.emplace_back("marker", *marker);
  // `call` is moved from inside the lambda, which works because `timed` invokes it exactly once.
  // Invoking it again would send a moved-from request.
  return timed("API_CALL_GAT", [&] { return make_request(std::move(call), request_data); });
}

// The URL is used as given, with no view or marker added, so it must already carry its whole
// query.
APIResult SyncAPIClient::stream_account_tree_from_url(const std::string& url, NetworkOptions request_data) const {
  request_data.identifier = std::string(BackoffBudgetIdentifier::API_GAT);
  request_data.requires_json_response = false;
  request_data.timeout.reset();
  return timed("API_CALL_GAT_WITH_URL", [&] {
    return make_request({.method = CommunicationMethod::GET, .url = url, .requires_json_response = false,
                         .download = true},
                        request_data);
  });
}

APIResult SyncAPIClient::get_next_app_version(const std::string& current_version,
                                              const NetworkOptions& request_data) const {
  Call call{.method = CommunicationMethod::GET, .url = api("apps/me/versions"),
            .params = {{"version_after", current_version}}};
  // Both settings are looked up on each call, not kept in the client.
  if (Configuration::get_shared_instance().get_bool("api.use_get_version2")) {
    call.params.emplace_back("platform", Configuration::get_shared_instance().get_string("auto_update.platform"));
  }
  return timed("API_CALL_VERSIONS", [&] { return make_request(std::move(call), request_data); });
}

APIResult SyncAPIClient::get_realtime_server(const std::string& stream_type, const NetworkOptions& request_data) const {
  return timed("API_CALL_EVENTS_OPTIONS", [&] {
    return make_request(
        {.method = CommunicationMethod::OPTIONS, .url = api("events"), .params = {{"stream_type", stream_type}}},
        request_data);
  });
}

std::pair<APIResult, std::optional<APIResult>> SyncAPIClient::get_file_info_and_content(
    const std::string& file_id, const std::optional<std::string>& etag, FieldList fields,
    const NetworkOptions& request_data, const NetworkOptions& download_request_data) const {
  (void)etag;  // the information answer carries the etag of the version it describes
  fields.emplace_back("download_url");
  APIResult info = get_file_info(file_id, fields, request_data);
  if (!info.is_successful()) return {std::move(info), std::nullopt};
  const nlohmann::json& body = info.as_dictionary();
  // The shape is tested step by step because `operator[]` on a const JSON object requires the key
  // to exist, and reading a null or number as a string throws. A successful first result thus does
  // not imply that there is a second one.
  if (!body.is_object() || !body.contains("download_url") || !body["download_url"].is_string()) {
    return {std::move(info), std::nullopt};
  }
  // The URL is copied out of `body`, which may refer into `info`, before the return below moves
  // `info` away.
  APIResult content = download_file_from_url(body["download_url"].get<std::string>(), download_request_data);
  return {std::move(info), std::move(content)};
}

APIResult SyncAPIClient::download_file_from_url(const std::string& download_url,
                                                const NetworkOptions& request_data) const {
  return make_request(
      {.method = CommunicationMethod::GET, .url = download_url, .requires_json_response = false, .download = true},
      request_data);
}

}  // namespace quarn
