// The API client with the calls only sync needs: the account tree, the application's next
// version, the realtime server of the event feed, and file information together with its download.
// The cloud API facade is its only user in the engine.
//
// The account-tree, version and realtime calls record an API_CALL metric (module
// "sync_api_client") with their method name and latency in milliseconds.
//
// Threads: as APIClient (no mutable state; any thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_utils/enum.h"
#include "quarnsdk_internal/api_client.h"

namespace quarn {

// Records an API_CALL timer metric of `method` under `module` with the latency in milliseconds.
void record_api_call_latency(std::string_view module, std::string_view method, std::chrono::milliseconds latency);

// Runs `call` and records its latency as an API_CALL metric of `method` under `module` (nothing is
// recorded when the call raises).
template <typename Call>
auto timed_api_call(std::string_view module, std::string_view method, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = std::forward<Call>(call)();
  record_api_call_latency(module, method,
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  return result;
}

struct VersionPlatform {
  QUARN_ENUM_MEMBERS(std::string_view, (linux64, "linux64"), (osx, "osx"), (win32, "win32"), (win64, "win64"))
  // The platform of this build: linux64, the default of `auto_update.platform`, which the release
  // query sends.
  static std::string_view of_this_process();
};

class SyncAPIClient final : public APIClient {
 public:
  using APIClient::APIClient;

  // GET folders/{id}/items?view=subfolder_sync_forked_tree in the API_GAT bucket, JSON required.
  APIResult get_account_tree(const std::string& folder_id, NetworkOptions request_data = {}) const;
  // The same listing streamed, JSON not checked (the caller parses the body as it arrives); with a
  // marker, the page of the listing it names.
  APIResult stream_account_tree(const std::string& folder_id, const std::optional<std::string>& marker,
                                NetworkOptions request_data = {}) const;
  // A streamed GET of a listing URL in the API_GAT bucket.
  APIResult stream_account_tree_from_url(const std::string& url, NetworkOptions request_data = {}) const;
  // GET apps/me/versions?version_after=...; with `api.use_get_version2` also "platform"
  // (`auto_update.platform`).
  APIResult get_next_app_version(const std::string& current_version, const NetworkOptions& request_data = {}) const;
  // OPTIONS events?stream_type=...
  APIResult get_realtime_server(const std::string& stream_type = "sync", const NetworkOptions& request_data = {}) const;
  // The file information with the fields and "download_url"; when it succeeded, the download of its
  // "download_url" (no second result when it failed or named no URL).
  std::pair<APIResult, std::optional<APIResult>> get_file_info_and_content(
      const std::string& file_id, const std::optional<std::string>& etag, FieldList fields,
      const NetworkOptions& request_data = {}, const NetworkOptions& download_request_data = {}) const;
  // A streamed GET of the URL, JSON not required.
  APIResult download_file_from_url(const std::string& download_url, const NetworkOptions& request_data = {}) const;
};

}  // namespace quarn
