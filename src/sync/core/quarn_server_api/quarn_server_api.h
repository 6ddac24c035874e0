// The one door through which the sync engine and the application reach the service: one operation
// per item or account action. Each chooses the API call, the sync-state preconditions, the back-off
// bucket and the timeout, and returns a QuarnResult instead of raising.
//
//   QuarnServerAPI api(on_network_down, on_authentication_failed, /*force preflight=*/true,
//                      {.session = oauth_session});
//   QuarnResult created = api.create_folder(parent_id, "Photos");
//   if (created.failure_reason() == SyncFailureReason::PARENT_ITEM_DELETED) ...
//
// The two run modes differ only in a few constants (QuarnServerAPIMode): the mirror mode's facade
// ("Gen4QuarnServerAPI") sends the "QuarnSync" sync-state preconditions, creates folders as synced
// and reads the event feed of type "sync"; the drive mode's sends no precondition and reads "all".
// The mode is chosen once, from the run mode unless the options name one.
//
// No operation raises for a failure of the network: an answer that claims JSON and does not parse
// gives TRANSIENT_ERROR; a back-off bucket that stays closed past the call's deadline gives
// RETRY_AFTER with error info {"retry-after": the UTC time at which it opens, ISO 8601}; a failed
// connection, proxy, TLS handshake or transfer gives COMMUNICATION_ERROR after a ping of the
// service: no answer calls the network-down callback, an answer counts the event
// CONNECTION_ERROR_WHILE_NETWORK_UP. After any answer, AUTHENTICATION_ERROR calls the
// authentication-failed callback with the access token the request carried, and
// TERMS_OF_SERVICE_REQUIRED posts TermsOfServiceRequiredNotification. Programming errors (an empty
// identifier, an upload without its length) raise AssertionError or TypeError.
//
// Uploads: a preflight (OPTIONS) runs first for files of `uploads.preflight_check.threshold` bytes
// and more, and, while preflights are forced (until the application first reports COMPLETE), for
// every upload once an answer said the account has no room, until one shows room again. A passed
// preflight may name a faster "upload_url", which the upload that follows uses; the item stays in
// the passed set until an upload of it succeeds, and an item already in the set uploads to the
// default address (UploadPreflightState).
//
// Threads: the executor threads call the facade concurrently; the client holds no mutable state and
// the preflight state guards itself. The callbacks run on the calling thread and must not raise.
// When preflights are forced the facade subscribes (as "QuarnServerAPI") to
// SyncAppStatusNotification; the subscription holds the preflight state by shared_ptr and ends
// with the facade. The facade holds its session and network layer by shared_ptr.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarnsdk_internal/api_client.h"
#include "sync/core/item_state_field.h"
#include "sync/core/quarn_result.h"
#include "sync/core/quarn_server_api/quarn_server_api_mode.h"
#include "sync/core/quarn_server_api/upload_preflight_state.h"
#include "sync/core/sync_api_client.h"
#include "util/native_id.h"
#include "util/network/network_layer.h"
#include "util/notification_center.h"

namespace quarn {

// Where the facade counts the events it reports to performance analytics; the telemetry layer
// implements it. Called on the facade's calling threads; must not raise.
class AnalyticsEventRecorder {
 public:
  virtual ~AnalyticsEventRecorder() = default;
  virtual void mark_event_for_remote_logging(std::string_view identifier) = 0;
  virtual void record_event(std::string_view identifier) = 0;
};

struct QuarnServerAPIOptions {
  // Holds the access token of the signed-in session (the process's OAuth2 session). Required.
  std::shared_ptr<const AccessTokenSource> session;
  // None: NetworkLayer::get_shared_instance().
  std::shared_ptr<NetworkLayer> network;
  // None: QuarnServerAPIMode::of_run_mode().
  const QuarnServerAPIMode* mode = nullptr;
  // None: the events are not counted.
  std::shared_ptr<AnalyticsEventRecorder> analytics;
};

// A new parent or new name of a move: a value, or NotChanged.
using MoveTarget = TriState<std::string>;

class QuarnServerAPI {
 public:
  using NetworkDownCallback = std::function<void()>;
  using AuthenticationFailedCallback = std::function<void(const std::string& access_token_used)>;

  static constexpr std::string_view kConnectionErrorWhileNetworkUp = "CONNECTION_ERROR_WHILE_NETWORK_UP";
  static constexpr std::string_view kMetricModule = "quarn_server_api";

  // The base URL is `api.url` and the upload URL `api.upload_url`.
  QuarnServerAPI(NetworkDownCallback network_down_callback, AuthenticationFailedCallback authentication_failed_callback,
                 bool force_preflight_checks_until_sync_status_complete, QuarnServerAPIOptions options);
  ~QuarnServerAPI();
  QuarnServerAPI(const QuarnServerAPI&) = delete;
  QuarnServerAPI& operator=(const QuarnServerAPI&) = delete;

  const QuarnServerAPIMode& mode() const { return mode_; }
  const UploadPreflightState& preflight_state() const { return *preflight_; }

  // ---- folders
  QuarnResult create_folder(const std::string& parent_quarn_id, const std::string& name);
  QuarnResult move_folder(const std::string& quarn_id, const MoveTarget& new_parent_quarn_id, const MoveTarget& new_name,
                          const std::optional<std::string>& etag);
  // Recursive.
  QuarnResult delete_folder(const std::string& quarn_id);
  QuarnResult sync_folder(const std::string& quarn_id);
  QuarnResult unsync_folder(const std::string& quarn_id);
  QuarnResult get_folder_collaborations(const std::string& quarn_id, const FieldList& fields = {});
  // The folder itself, or with `children_only` one page of its items: up to 1000 from `offset` on,
  // with the folder's "total_count" (a listing pages until offset + entries reach it).
  QuarnResult get_folder_info(const std::string& quarn_id, bool children_only = false, const FieldList& fields = {},
                              std::int64_t offset = 0);
  QuarnResult delete_collab(const std::string& collab_id);
  // The account tree under the folder.
  QuarnResult get_all_items(const std::string& quarn_id);
  // A further page of the account tree.
  QuarnResult get_gat_result_from_an_url(const std::string& url);
  // The account tree as a stream (the result's item on success), to be parsed as it arrives: a page
  // of the listing (with the marker the previous page named), or the listing at a URL the service
  // named. The same bucket, without automatic retry.
  QuarnResult stream_all_items(const std::string& quarn_id, const std::optional<std::string>& marker = std::nullopt);
  QuarnResult stream_gat_result_from_an_url(const std::string& url);
  QuarnResult create_shared_link_on_folder(const std::string& quarn_id);

  // ---- files
  QuarnResult create_shared_link_on_file(const std::string& quarn_id);
  QuarnResult lock_file(const std::string& quarn_id, bool lock = true);
  QuarnResult move_file(const std::string& quarn_id, const MoveTarget& new_parent_quarn_id, const MoveTarget& new_name,
                        const std::optional<std::string>& etag);
  // `checksum`, when given, is sent as "If-Match".
  QuarnResult delete_file(const std::string& quarn_id, const std::optional<std::string>& checksum = std::nullopt);
  QuarnResult get_file_info(const std::string& quarn_id, const FieldList& fields = {});
  // The information (with "download_url") and, when it succeeded, the download as a stream; a
  // lock is reported as ITEM_LOCKED_AGAINST_DOWNLOADS on both.
  std::pair<QuarnResult, std::optional<QuarnResult>> get_file_info_and_content(const std::string& quarn_id,
                                                                                const FieldList& fields = {});
  // The content as a raw stream (the result's item).
  QuarnResult download(const std::string& quarn_id, const std::optional<std::string>& version = std::nullopt);
  // `content.length` (the content's expected length) is required: it decides the preflight.
  // Times are seconds since the epoch.
  QuarnResult upload_new_file(const std::string& parent_quarn_id, const std::string& name,
                              const UploadContent& content, std::optional<double> content_created_at,
                              std::optional<double> content_updated_at, bool is_package = false);
  // `checksum` (the version the upload replaces) is sent as "If-Match".
  QuarnResult upload_overwrite_file(const std::string& quarn_id, const UploadContent& content,
                                    const std::optional<std::string>& checksum, const std::string& name,
                                    bool is_package, std::optional<double> content_updated_at);

  // ---- users, applications, events
  QuarnResult get_app_settings();
  QuarnResult get_current_user();
  QuarnResult get_group_memberships_for_current_user(const FieldList& fields = {});
  // A page of the event feed; "next_stream_position" is always text in the result.
  QuarnResult get_events(const std::string& stream_position = "0", int limit = 100);
  // The realtime server of the event feed; an answer without "entries" is UNEXPECTED_ERROR.
  QuarnResult get_realtime_server();
  QuarnResult get_next_app_version(const std::string& current_version);

  // Folders through get_folder_info, files through get_file_info; any other kind raises ValueError.
  QuarnResult get_item_info(const QuarnNativeID& quarn_native_id, const FieldList& fields = {});
  // Whether a ping of the service got any answer.
  bool is_quarn_online();
  // A request failed for lack of a connection: pings the service; no answer calls the network-down
  // callback, an answer counts CONNECTION_ERROR_WHILE_NETWORK_UP and logs a warning.
  void respond_to_network_error(const std::exception& error);

 private:
  // Runs `operation`, turning the failures of the network into results.
  template <typename Operation>
  QuarnResult guarded(Operation&& operation);
  QuarnResult to_quarn_result(const APIResult& api_result, bool return_raw_stream = false,
                              const FailureReasonAdjuster& adjuster = {});
  // The upload protocol: the preflight when due, then the upload (to the preflight's address when
  // it named one for an item not yet passed).
  QuarnResult upload(const UploadItem& item, const UploadContent& content,
                     const std::function<APIResult()>& preflight,
                     const std::function<APIResult(const std::optional<std::string>& upload_url)>& send,
                     const FailureReasonAdjuster& adjuster);
  NetworkOptions file_ops(bool requires_json = true) const;
  template <typename Keys>
  using UpdateCall = APIResult (APIClient::*)(const std::string&, const std::optional<std::string>&, const SyncState&,
                                              const SyncState&, const Keys&, const NetworkOptions&) const;
  template <typename Keys>
  QuarnResult move_item(UpdateCall<Keys> update, std::string_view what, const std::string& quarn_id,
                        const MoveTarget& new_parent_quarn_id, const MoveTarget& new_name,
                        const std::optional<std::string>& etag);

  NetworkDownCallback network_down_callback_;
  AuthenticationFailedCallback authentication_failed_callback_;
  const QuarnServerAPIMode& mode_;
  std::shared_ptr<NetworkLayer> network_;
  std::shared_ptr<AnalyticsEventRecorder> analytics_;
  SyncAPIClient client_;
  QuarnResultBuilder result_builder_;
  std::shared_ptr<UploadPreflightState> preflight_;
  std::optional<Subscription> status_subscription_;
};

}  // namespace quarn
