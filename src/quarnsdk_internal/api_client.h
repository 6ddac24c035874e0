// The program's REST client of the service's API, version 2.0: one operation per endpoint. Each
// builds its request (path, query, the sync headers, a JSON or multipart body), sends it through
// the network with the bearer token the session holds at that moment, and wraps the answer in an
// APIResult.
//
//   APIClient client(oauth_session, network_sender, config["api.url"], config["api.upload_url"]);
//   APIResult info = client.get_file_info("123", {"name", "etag"}, {.identifier = ...});
//   client.delete_file("123", etag, SyncStateValue{std::string(SyncParam::STATUS_SYNCED)});
//
// Headers: "Authorization" first on every request; "If-Match" with the etag given; "Content-MD5"
// with the SHA-1 of an upload's content; "QuarnSync", a JSON object of the sync-state
// preconditions that are given ("target_sync_state", "parent_sync_state",
// "destination_sync_state"; each a state text or a list of them).
//
// Network failures (HttpRequestError kinds, BackoffTimeout, InvalidJSONResponse) reach the caller
// unchanged. The client holds no mutable state: any thread may call it. The session and the
// network must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_utils/enum.h"
#include "quarnsdk_internal/api_requests.h"
#include "quarnsdk_internal/api_result.h"
#include "util/network/network_options.h"
#include "util/network/url_query.h"

namespace quarn {

struct SyncParam {
  QUARN_ENUM_MEMBERS(std::string_view, (STATUS_SYNCED, "synced"), (STATUS_PARTIALLY_SYNCED, "partially_synced"),
                     (STATUS_UNSYNCED, "not_synced"))
};

struct SharedLinkParam {
  QUARN_ENUM_MEMBERS(std::string_view, (OPEN, "Open"), (COMPANY, "Company"), (COLLABORATORS, "Collaborators"))
};

struct CollaborationParam {
  QUARN_ENUM_MEMBERS(std::string_view, (EDITOR, "Editor"), (VIEWER, "Viewer"), (PREVIEWER, "Previewer"),
                     (UPLOADER, "Uploader"), (PREVIEWER_UPLOADER, "Previewer Uploader"),
                     (VIEWER_UPLOADER, "Viewer Uploader"), (CO_OWNER, "Co-owner"), (STATUS_ACCEPTED, "Accepted"),
                     (STATUS_REJECTED, "Rejected"), (STATUS_PENDING, "Pending"))
};

// A sync-state precondition: one state, or a list of states any of which will do.
using SyncStateValue = std::variant<std::string, std::vector<std::string>>;
using SyncState = std::optional<SyncStateValue>;
using FieldList = std::vector<std::string>;

// The "QuarnSync" header value for the preconditions given; none when none is given.
std::optional<std::string> sync_state_header(const SyncState& target_sync_state, const SyncState& parent_sync_state,
                                             const SyncState& destination_sync_state);

class APIClient {
 public:
  // `base_url` and `upload_url` are kept with exactly one trailing "/".
  APIClient(std::shared_ptr<const AccessTokenSource> session, std::shared_ptr<RequestSender> network_api,
            std::string base_url, std::string upload_url);
  virtual ~APIClient() = default;
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& upload_url() const { return upload_url_; }

  APIResult get(const std::string& url, const NetworkOptions& request_data = {}) const;

  // ---- folders
  APIResult create_folder(const std::string& name, const std::string& parent_id,
                          const SyncState& destination_sync_state = {}, FolderRequest folder_keys = {},
                          const NetworkOptions& request_data = {}) const;
  // One page of up to 1000 children, from `offset` on (the answer's "total_count" tells how many
  // there are).
  APIResult get_folder_items(const std::string& folder_id, const FieldList& fields = {},
                             const NetworkOptions& request_data = {}, std::int64_t offset = 0) const;
  APIResult delete_folder(const std::string& folder_id, bool recursive_delete, const SyncState& target_sync_state = {},
                          const NetworkOptions& request_data = {}) const;
  APIResult copy_folder(const std::string& folder_id, const std::string& destination_folder_id,
                        const std::optional<std::string>& name = {}, const NetworkOptions& request_data = {}) const;
  APIResult get_folder_info(const std::string& folder_id, const FieldList& fields = {},
                            const NetworkOptions& request_data = {}) const;
  APIResult update_folder_info(const std::string& folder_id, const std::optional<std::string>& etag,
                               const SyncState& target_sync_state, const SyncState& destination_sync_state,
                               const FolderRequest& folder_keys, const NetworkOptions& request_data = {}) const;
  APIResult collab_folder(const std::string& folder_id, const std::string& email_address, const FieldList& fields = {},
                          const NetworkOptions& request_data = {}) const;
  APIResult delete_collab(const std::string& collab_id, const NetworkOptions& request_data = {}) const;
  APIResult get_folder_collaborations(const std::string& folder_id, const FieldList& fields = {},
                                      const NetworkOptions& request_data = {}) const;

  // ---- files
  APIResult copy_file(const std::string& file_id, const std::string& destination_folder_id,
                      const std::optional<std::string>& name = {}, const NetworkOptions& request_data = {}) const;
  APIResult delete_file(const std::string& file_id, const std::optional<std::string>& etag = {},
                        const SyncState& parent_sync_state = {}, const NetworkOptions& request_data = {}) const;
  // Streamed: the result keeps the body as a stream.
  APIResult download_file(const std::string& file_id, const std::optional<std::string>& version = {},
                          const SyncState& parent_sync_state = {}, const NetworkOptions& request_data = {}) const;
  APIResult get_file_info(const std::string& file_id, const FieldList& fields = {},
                          const NetworkOptions& request_data = {}) const;
  APIResult update_file_info(const std::string& file_id, const std::optional<std::string>& etag,
                             const SyncState& parent_sync_state, const SyncState& destination_sync_state,
                             const FileInfoRequest& file_keys, const NetworkOptions& request_data = {}) const;
  APIResult lock(const std::string& file_id, bool lock = true, const NetworkOptions& request_data = {}) const;
  APIResult pre_flight_upload_file(const std::string& parent_folder_id, const std::string& name, std::int64_t size,
                                   const SyncState& destination_sync_state = {},
                                   const std::vector<std::string>& denylisted_accelerator_hosts = {},
                                   const NetworkOptions& request_data = {}) const;
  // `content.parent_id` and `content.name` name the new file.
  APIResult upload_file(const FileContentRequest& content, const SyncState& destination_sync_state = {},
                        const std::optional<std::string>& override_url = {},
                        const NetworkOptions& request_data = {}) const;
  APIResult get_file_version_history(const std::string& file_id, const NetworkOptions& request_data = {}) const;
  // The metadata carries the modification time and, when given, "is_package"; `name` names the part.
  APIResult upload_new_file_version(const std::string& file_id, const std::string& name, const UploadContent& content,
                                    const std::optional<std::string>& etag, const SyncState& parent_sync_state = {},
                                    const std::optional<double>& content_modified_at = {},
                                    const std::optional<bool>& is_package = {},
                                    const std::optional<std::string>& override_url = {},
                                    const NetworkOptions& request_data = {}) const;
  APIResult pre_flight_upload_new_file_version(const std::string& file_id, const std::string& name, std::int64_t size,
                                               const std::optional<std::string>& etag,
                                               const SyncState& parent_sync_state = {},
                                               const std::vector<std::string>& denylisted_accelerator_hosts = {},
                                               const NetworkOptions& request_data = {}) const;

  // ---- events, users, applications
  APIResult get_events_stream(const std::string& stream_position, const std::string& stream_type = "all",
                              int limit = 100, const NetworkOptions& request_data = {}) const;
  APIResult get_managed_users(const NetworkOptions& request_data = {}) const;
  APIResult get_info_for_current_user(const FieldList& fields = {}, const NetworkOptions& request_data = {}) const;
  APIResult get_user_info(const std::string& user_id, const NetworkOptions& request_data = {}) const;
  APIResult create_enterprise_user(const std::string& login, const std::string& name, UserRequest user_keys = {},
                                   const NetworkOptions& request_data = {}) const;
  APIResult delete_enterprise_user(const std::string& user_id, bool notify = false, bool force = false,
                                   const NetworkOptions& request_data = {}) const;
  APIResult get_group_memberships_for_current_user(const FieldList& fields = {},
                                                   const NetworkOptions& request_data = {}) const;
  APIResult get_current_app_settings(const NetworkOptions& request_data = {}) const;

 protected:
  // One request as an operation describes it.
  struct Call {
    std::string_view method;
    std::string url;  // absolute
    QueryPairs params;
    HttpHeaders headers;
    std::optional<nlohmann::json> json_body;
    MultipartFields multiparts;
    bool requires_json_response = true;  // unless the caller's options say otherwise
    bool download = false;               // streamed
  };

  std::string api(std::string_view path) const { return base_url_ + std::string(path); }
  APIResult make_request(Call call, const NetworkOptions& request_data) const;

 private:
  APIResult upload(std::string url, const nlohmann::json& metadata, const std::string& file_name,
                   const UploadContent& content, HttpHeaders headers, const NetworkOptions& request_data) const;

  std::shared_ptr<const AccessTokenSource> session_;
  std::shared_ptr<RequestSender> network_api_;
  std::string base_url_;
  std::string upload_url_;
};

}  // namespace quarn
