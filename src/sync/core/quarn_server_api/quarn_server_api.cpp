/*
 * Carries out the engine's cloud operations through the API client and answers each with a
 * QuarnResult. Argument checks run first and outside guarded, so a caller's mistake is not
 * disguised as a failed request. The request then runs inside guarded, which turns network
 * exceptions into results, and its answer goes through to_quarn_result, which picks the reason and
 * announces authentication and terms-of-service failures. The mode supplies the sync-state
 * preconditions and the event stream type. Both kinds of upload share one flow and one preflight
 * state, which remembers passed items and whether the account has room.
 */
#include "sync/core/quarn_server_api/quarn_server_api.h"

#include <chrono>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "util/network/backoff_budget.h"
#include "util/network/http_errors.h"
#include "util/sync_app_status_notification.h"
#include "util/time_utils.h"

namespace quarn {
namespace {

using Reason = SyncFailureReason;

constexpr double kPreflightTimeoutSeconds = 60;
const FieldList kCurrentUserFields = {"id", "name", "login", "enterprise", "hostname"};

// The UTC time as ISO 8601 text with microseconds and the zone "+00:00".
std::string utc_text(std::chrono::system_clock::time_point time) {
  // Flooring drops what is finer than a microsecond: 1.2345678 s becomes 1.234567 s. The zero
  // offset below means the UTC count is used unchanged as local time.
  const auto since_epoch = std::chrono::floor<std::chrono::microseconds>(time).time_since_epoch();
  return DateTime{.time = std::chrono::local_time<std::chrono::microseconds>(since_epoch),
                  .utc_offset = std::chrono::seconds(0)}
      .to_string();
}

// Serves ids, names and URLs alike; only emptiness is refused, the form of the text is not
// checked.
void check_id(const std::string& id, std::string_view what) {
  quarn_assert(!id.empty(), "The {} must not be empty", what);
}

// NotChanged passes, a target that is neither a value nor NotChanged is refused, and a given value
// must not be an empty string.
void check_move_target(const MoveTarget& target, std::string_view what) {
  quarn_assert(!target.is_empty(), "The new {} must be a value or NotChanged", what);
  if (target.has_value()) check_id(target.value(), what);
}

// Sets neither a timeout nor the JSON requirement; callers that need JSON set that field on the
// returned value.
NetworkOptions options(std::string_view bucket, bool automatic_retry) {
  return {.identifier = std::string(bucket), .automatic_retry = automatic_retry};
}

// Preflights use a back-off identifier of their own and a fixed 60 second timeout, where file_ops
// uses FILE_OPS and the configured timeout.
NetworkOptions preflight_options() {
  return {.identifier = std::string(BackoffBudgetIdentifier::FILE_INFORMATION),
          .automatic_retry = false,
          .timeout = kPreflightTimeoutSeconds,
          .requires_json_response = true};
}

}  // namespace

// Without a network in the options the shared instance is wrapped with a deleter that does
// nothing, since this object does not own it. The client's sender is built from network_, so
// network_ must stay declared before client_ in the class; the initialisation order follows the
// declarations.
QuarnServerAPI::QuarnServerAPI(NetworkDownCallback network_down_callback,
                               AuthenticationFailedCallback authentication_failed_callback,
                               bool force_preflight_checks_until_sync_status_complete, QuarnServerAPIOptions options)
    : network_down_callback_(std::move(network_down_callback)),
      authentication_failed_callback_(std::move(authentication_failed_callback)),
      mode_(options.mode ? *options.mode : QuarnServerAPIMode::of_run_mode()),
      network_(options.network ? std::move(options.network)
                               : std::shared_ptr<NetworkLayer>(&NetworkLayer::get_shared_instance(),
                                                               [](NetworkLayer*) {})),
      analytics_(std::move(options.analytics)),
      client_(
          [&] {
            // Checked before the move, so a missing session raises TypeError before the client is
            // built.
            quarn_verify<TypeError>()(options.session != nullptr, "The server API facade needs the session");
            return std::move(options.session);
          }(),
          std::make_shared<NetworkLayerSender>(network_), Configuration::get_shared_instance().get_string("api.url"),
          Configuration::get_shared_instance().get_string("api.upload_url")),
      preflight_(std::make_shared<UploadPreflightState>(
          force_preflight_checks_until_sync_status_complete,
          static_cast<std::uint64_t>(
              Configuration::get_shared_instance().get_int("uploads.preflight_check.threshold")))) {
  // Only a forced start needs the notification; otherwise nothing is subscribed and the destructor
  // has nothing to undo.
  if (force_preflight_checks_until_sync_status_complete) {
    // The handler holds its own share of the preflight state and no pointer to this object, so a
    // notification that is being delivered during destruction still finds the state alive.
    status_subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
        "QuarnServerAPI", [state = preflight_](const SyncAppStatusNotification& notification) {
          if (notification.current_status() == SyncAppStatusValue::COMPLETE) state->sync_status_complete();
        });
  }
  // Names the same event that respond_to_network_error records when a request fails although the
  // service answers a ping.
  if (analytics_) analytics_->mark_event_for_remote_logging(kConnectionErrorWhileNetworkUp);
}

QuarnServerAPI::~QuarnServerAPI() {
  if (status_subscription_) NotificationCenter::get_shared_instance().unsubscribe("QuarnServerAPI", *status_subscription_);
}

// ---- results

template <typename Operation>
QuarnResult QuarnServerAPI::guarded(Operation&& operation) {
  // Only the three exception types below become results; anything else passes through to the
  // caller. Notifications and callbacks made by the operation run inside this block too.
  try {
    return std::forward<Operation>(operation)();
  } catch (const InvalidJSONResponse&) {
    return QuarnResult({.failure_reason = Reason::TRANSIENT_ERROR});
  } catch (const BackoffTimeout& e) {
    // The earliest permitted time travels as text, so the caller can schedule the retry from the
    // result alone.
    return QuarnResult(
        {.failure_reason = Reason::RETRY_AFTER, .error_info = {{"retry-after", utc_text(e.allowed_after())}}});
  } catch (const HttpRequestError& e) {
    // Runs before the result is returned, so a failed request also costs a ping, and the
    // network-down callback is called on the requesting thread.
    respond_to_network_error(e);
    return QuarnResult({.failure_reason = Reason::COMMUNICATION_ERROR});
  }
}

QuarnResult QuarnServerAPI::to_quarn_result(const APIResult& api_result, bool return_raw_stream,
                                            const FailureReasonAdjuster& adjuster) {
  // The decisions below use the reason after the adjuster, so an adjuster can also cause or
  // suppress an announcement.
  QuarnResult result = result_builder_.from_sdk_result(api_result, return_raw_stream, adjuster);
  if (result.failure_reason() == Reason::AUTHENTICATION_ERROR) {
    // The callback receives the token this request was sent with, which need not be the session's
    // current one by the time the answer arrives.
    if (authentication_failed_callback_) authentication_failed_callback_(api_result.get_access_token_used());
  } else if (result.failure_reason() == Reason::TERMS_OF_SERVICE_REQUIRED) {
    NotificationCenter::get_shared_instance().notify(TermsOfServiceRequiredNotification());
  }
  return result;
}

bool QuarnServerAPI::is_quarn_online() { return network_->check_network_with_ping(); }

// The ping separates two cases: without an answer the whole connection counts as down and the
// callback is told; with one, only this request failed, which is recorded and logged but not
// reported as an outage.
void QuarnServerAPI::respond_to_network_error(const std::exception& error) {
  if (!is_quarn_online()) {
    if (network_down_callback_) network_down_callback_();
    return;
  }
  if (analytics_) analytics_->record_event(kConnectionErrorWhileNetworkUp);
  QLOG_WARNING("Hit connection error but was still able to ping Quarn, original exception: {}", error.what());
}

// The timeout is looked up for each request. Callers pass false where the answer need not be JSON,
// as for deletes and file content.
NetworkOptions QuarnServerAPI::file_ops(bool requires_json) const {
  return {.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS),
          .automatic_retry = false,
          .timeout = Configuration::get_shared_instance().get_double("backoff_budget.fileops_request_timeout"),
          .requires_json_response = requires_json};
}

// A move, a rename or both: the body names what changes, the item's own precondition is S (a
// folder's target state, a file's parent state: the update's first state), the destination's is
// the mode's, and the etag goes as If-Match.
template <typename Keys>
QuarnResult QuarnServerAPI::move_item(UpdateCall<Keys> update, std::string_view what, const std::string& quarn_id,
                                      const MoveTarget& new_parent_quarn_id, const MoveTarget& new_name,
                                      const std::optional<std::string>& etag) {
  // All three checks come before guarded, and they cover the value of a target only when one is
  // given.
  check_id(quarn_id, what);
  check_move_target(new_parent_quarn_id, "parent id");
  check_move_target(new_name, "name");
  return guarded([&] {
    // A NotChanged target becomes an absent field, so the request does not mention it. Renaming to
    // "b" sends name "b" and no parent id.
    const Keys keys{.name = new_name.optional(), .parent_id = new_parent_quarn_id.optional()};
    // The member pointer selects the folder or the file update, which share this parameter order.
    // The destination precondition depends on whether a new parent is given; for a pure rename the
    // mode is asked with false.
    return to_quarn_result((client_.*update)(quarn_id, etag, mode_.synced_states_for_synced_item,
                                             mode_.move_destination_sync_state(new_parent_quarn_id.has_value()), keys,
                                             file_ops()));
  });
}

// ---- folders

QuarnResult QuarnServerAPI::create_folder(const std::string& parent_quarn_id, const std::string& name) {
  check_id(parent_quarn_id, "parent id");
  return guarded([&] {
    FolderRequest keys;
    // Only some modes give new folders a sync state; in the others the request leaves the field
    // out.
    if (mode_.created_folder_sync_state) keys.sync_state = std::string(*mode_.created_folder_sync_state);
    // The folder being created has no id yet, so an answer about a deleted item can only concern
    // the parent, hence the adjuster.
    return to_quarn_result(
        client_.create_folder(name, parent_quarn_id, mode_.synced_states_for_synced_item, keys, file_ops()), false,
        QuarnResultBuilder::map_any_item_deleted_to_parent_item_deleted);
  });
}

QuarnResult QuarnServerAPI::move_folder(const std::string& quarn_id, const MoveTarget& new_parent_quarn_id,
                                        const MoveTarget& new_name, const std::optional<std::string>& etag) {
  // Naming FolderRequest fixes the template's key type, which has to match the request type that
  // update_folder_info takes.
  return move_item<FolderRequest>(&APIClient::update_folder_info, "folder id", quarn_id, new_parent_quarn_id, new_name,
                                  etag);
}

QuarnResult QuarnServerAPI::delete_folder(const std::string& quarn_id) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    // The answer need not be JSON, so a success without a body is not mistaken for an invalid one.
    return to_quarn_result(client_.delete_folder(quarn_id, true, mode_.synced_states_for_synced_item, file_ops(false)));
  });
}

QuarnResult QuarnServerAPI::sync_folder(const std::string& quarn_id) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    // No synced-state precondition goes with this request, because it would refuse the very
    // folders the call is meant for, those not synced yet.
    const FolderRequest keys{.sync_state = std::string(SyncParam::STATUS_SYNCED)};
    return to_quarn_result(client_.update_folder_info(quarn_id, std::nullopt, {}, {}, keys, file_ops()));
  });
}

QuarnResult QuarnServerAPI::unsync_folder(const std::string& quarn_id) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    const FolderRequest keys{.sync_state = std::string(SyncParam::STATUS_UNSYNCED)};
    // Here the precondition is sent. If the server reports it as failed, the names it lists decide
    // the reason, for example ITEM_DELETED for "target_sync_state".
    return to_quarn_result(
        client_.update_folder_info(quarn_id, std::nullopt, mode_.synced_states_for_synced_item, {}, keys, file_ops()));
  });
}

QuarnResult QuarnServerAPI::get_folder_collaborations(const std::string& quarn_id, const FieldList& fields) {
  // An empty id raises TypeError here, where the neighbouring folder calls use an assertion.
  quarn_verify<TypeError>()(!quarn_id.empty(), "The folder id must not be empty");
  return guarded([&] { return to_quarn_result(client_.get_folder_collaborations(quarn_id, fields, file_ops())); });
}

// The offset pages through the children and has an effect only with children_only; the folder's
// own information ignores it.
QuarnResult QuarnServerAPI::get_folder_info(const std::string& quarn_id, bool children_only, const FieldList& fields,
                                            std::int64_t offset) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    return to_quarn_result(children_only ? client_.get_folder_items(quarn_id, fields, file_ops(), offset)
                                         : client_.get_folder_info(quarn_id, fields, file_ops()));
  });
}

QuarnResult QuarnServerAPI::delete_collab(const std::string& collab_id) {
  quarn_verify<TypeError>()(!collab_id.empty(), "The collaboration id must not be empty");
  // Uses the default network options apart from the JSON requirement, so the configured
  // file-operation timeout is not applied.
  return guarded(
      [&] { return to_quarn_result(client_.delete_collab(collab_id, {.requires_json_response = false})); });
}

QuarnResult QuarnServerAPI::get_all_items(const std::string& quarn_id) {
  check_id(quarn_id, "folder id");
  // The tree arrives as one parsed body; stream_all_items gives the same kind of answer as an
  // unread stream.
  return guarded([&] { return to_quarn_result(client_.get_account_tree(quarn_id)); });
}

QuarnResult QuarnServerAPI::get_gat_result_from_an_url(const std::string& url) {
  check_id(url, "account tree URL");
  return guarded([&] {
    // The generic get is timed here under its own metric name, around the request only and not the
    // building of the result.
    return to_quarn_result(timed_api_call(kMetricModule, "API_CALL_GAT_WITH_URL", [&] {
      return client_.get(url, options(BackoffBudgetIdentifier::API_GAT, false));
    }));
  });
}

QuarnResult QuarnServerAPI::stream_all_items(const std::string& quarn_id, const std::optional<std::string>& marker) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    // The final true asks for the raw body, so on success the caller reads the tree from the
    // stream. A failure still has its error body parsed for the reason.
    return to_quarn_result(client_.stream_account_tree(quarn_id, marker, options(BackoffBudgetIdentifier::API_GAT, false)),
                           true);
  });
}

QuarnResult QuarnServerAPI::stream_gat_result_from_an_url(const std::string& url) {
  check_id(url, "account tree URL");
  return guarded([&] {
    // Differs from get_gat_result_from_an_url in leaving the body unread, which spares holding a
    // large tree in memory as JSON.
    return to_quarn_result(client_.stream_account_tree_from_url(url, options(BackoffBudgetIdentifier::API_GAT, false)),
                           true);
  });
}

QuarnResult QuarnServerAPI::create_shared_link_on_folder(const std::string& quarn_id) {
  check_id(quarn_id, "folder id");
  return guarded([&] {
    // An empty object differs from an unset field: the request then names the shared link without
    // giving any settings for it.
    const FolderRequest keys{.shared_link = nlohmann::json::object()};
    return to_quarn_result(client_.update_folder_info(quarn_id, std::nullopt, {}, {}, keys, file_ops()));
  });
}

// ---- files

QuarnResult QuarnServerAPI::create_shared_link_on_file(const std::string& quarn_id) {
  check_id(quarn_id, "file id");
  return guarded([&] {
    const FileInfoRequest keys{.shared_link = nlohmann::json::object()};
    // Unlike the folder variant, this request carries the mode's synced-state precondition, so it
    // can also fail with a precondition reason.
    return to_quarn_result(
        client_.update_file_info(quarn_id, std::nullopt, mode_.synced_states_for_synced_item, {}, keys, file_ops()));
  });
}

QuarnResult QuarnServerAPI::lock_file(const std::string& quarn_id, bool lock) {
  check_id(quarn_id, "file id");
  // One request serves both directions; lock set to false releases the file.
  return guarded([&] { return to_quarn_result(client_.lock(quarn_id, lock, file_ops())); });
}

QuarnResult QuarnServerAPI::move_file(const std::string& quarn_id, const MoveTarget& new_parent_quarn_id,
                                      const MoveTarget& new_name, const std::optional<std::string>& etag) {
  // The same flow as move_folder with the file's request type, so both kinds of item get the same
  // checks and preconditions.
  return move_item<FileInfoRequest>(&APIClient::update_file_info, "file id", quarn_id, new_parent_quarn_id, new_name,
                                    etag);
}

QuarnResult QuarnServerAPI::delete_file(const std::string& quarn_id, const std::optional<std::string>& checksum) {
  check_id(quarn_id, "file id");
  return guarded([&] {
    // The checksum is passed on as given; without one the synced-state precondition is the only
    // condition this call adds.
    return to_quarn_result(
        client_.delete_file(quarn_id, checksum, mode_.synced_states_for_synced_item, file_ops(false)));
  });
}

QuarnResult QuarnServerAPI::get_file_info(const std::string& quarn_id, const FieldList& fields) {
  check_id(quarn_id, "file id");
  return guarded([&] { return to_quarn_result(client_.get_file_info(quarn_id, fields, file_ops())); });
}

std::pair<QuarnResult, std::optional<QuarnResult>> QuarnServerAPI::get_file_info_and_content(
    const std::string& quarn_id, const FieldList& fields) {
  check_id(quarn_id, "file id");
  // Declared outside the operation because guarded can return only one result. It stays empty when
  // the client raises, and the first result then tells why.
  std::optional<QuarnResult> content_result;
  QuarnResult info_result = guarded([&] {
    auto [info, content] = client_.get_file_info_and_content(quarn_id, std::nullopt, fields, file_ops(), file_ops(false));
    // Both answers use the download adjuster, so a lock has the same reason whether the
    // information or the content was refused.
    QuarnResult built = to_quarn_result(info, false, QuarnResultBuilder::map_locked_to_locked_against_download);
    // The client may return no content answer; the caller then gets only the information result.
    if (content) {
      content_result = to_quarn_result(*content, true, QuarnResultBuilder::map_locked_to_locked_against_download);
    }
    return built;
  });
  return {std::move(info_result), std::move(content_result)};
}

// A success carries the content as a stream that the caller still has to read, so a connection can
// break after this call reported success.
QuarnResult QuarnServerAPI::download(const std::string& quarn_id, const std::optional<std::string>& version) {
  check_id(quarn_id, "file id");
  return guarded([&] {
    return to_quarn_result(client_.download_file(quarn_id, version, {}, file_ops(false)), true,
                           QuarnResultBuilder::map_locked_to_locked_against_download);
  });
}

// Shared by new files and new versions, which differ only in the item key, the two requests and
// the adjuster. It has to run inside the caller's guarded, since either request may raise, and it
// relies on the caller having checked that the content length is set.
QuarnResult QuarnServerAPI::upload(const UploadItem& item, const UploadContent& content,
                                   const std::function<APIResult()>& preflight,
                                   const std::function<APIResult(const std::optional<std::string>&)>& send,
                                   const FailureReasonAdjuster& adjuster) {
  const bool skip_during_retry =
      Configuration::get_shared_instance().get_bool("uploads.skip_preflight_check_during_retry");
  std::optional<std::string> upload_url;
  // The account's space as the answers show it decides whether small uploads are preflighted.
  const auto result_of = [&](const APIResult& answer) {
    // Applied to a refused preflight and to the final answer alike, so running out of space is
    // noted at whichever step reveals it.
    QuarnResult result = to_quarn_result(answer, false, adjuster);
    if (result.failure_reason() == Reason::QUOTA_EXCEEDED) preflight_->note_out_of_space();
    return result;
  };
  if (preflight_->should_preflight(item, *content.length, skip_during_retry)) {
    QLOG_INFO("Pre-flight check for item {}", upload_item_text(item));
    const APIResult answer = preflight();
    // A refused preflight ends the upload before any content is sent, and its answer becomes the
    // result of the whole call.
    if (!answer.is_successful()) return result_of(answer);
    preflight_->note_room();
    // The URL is taken only when add_passed returns true; otherwise the content goes out without
    // one.
    if (preflight_->add_passed(item)) {
      const nlohmann::json& body = answer.as_dictionary();
      // On a body that is not an object the end iterator only fills the variable; the next
      // condition tests the type again before using it.
      const auto found = body.is_object() ? body.find("upload_url") : body.end();
      if (body.is_object() && found != body.end() && found->is_string()) {
        upload_url = found->get<std::string>();
      } else {
        // Not fatal: the upload continues and send receives no URL.
        QLOG_WARNING("No upload_url was found in the OPTIONS results. API is breaking its contract.");
      }
    }
  }
  // The URL is absent when the preflight was skipped or did not supply one, so send must cope with
  // both cases.
  const APIResult answer = send(upload_url);
  if (answer.is_successful()) {
    // A finished item is forgotten, so a later upload of it is judged afresh. After a failed or
    // raising send the mark stays, and should_preflight can take it into account on a retry,
    // together with skip_during_retry.
    preflight_->remove_passed(item);
    preflight_->note_room();
  }
  return result_of(answer);
}

QuarnResult QuarnServerAPI::upload_new_file(const std::string& parent_quarn_id, const std::string& name,
                                            const UploadContent& content, std::optional<double> content_created_at,
                                            std::optional<double> content_updated_at, bool is_package) {
  check_id(parent_quarn_id, "parent id");
  // upload reads the length without testing it, so a missing one has to be refused here.
  quarn_verify<TypeError>()(content.stream != nullptr && content.length.has_value(),
                            "An upload needs its content stream and the content's length");
  return guarded([&] {
    // A new file has no id, so parent id and name together identify it in the preflight state; an
    // overwrite uses the file's id.
    return upload(
        NewFileUploadItem{parent_quarn_id, name}, content,
        [&] {
          // The same parent, name and preconditions go into the later upload, so the preflight
          // asks about the request that will really be sent. The length is converted to the signed
          // type the client expects.
          return client_.pre_flight_upload_file(parent_quarn_id, name, static_cast<std::int64_t>(*content.length),
                                                mode_.synced_states_for_synced_item, {}, preflight_options());
        },
        [&](const std::optional<std::string>& upload_url) {
          QLOG_DEBUG("New item upload with parent quarn id {} and name {}", parent_quarn_id, name);
          // Both time stamps are optional and passed on as they came.
          const FileContentRequest request{.name = name,
                                           .parent_id = parent_quarn_id,
                                           .content_stream = content,
                                           .content_created_at = content_created_at,
                                           .content_modified_at = content_updated_at,
                                           .is_package = is_package};
          return client_.upload_file(request, mode_.synced_states_for_synced_item, upload_url, file_ops());
        },
        QuarnResultBuilder::map_any_item_deleted_to_parent_item_deleted);
  });
}

QuarnResult QuarnServerAPI::upload_overwrite_file(const std::string& quarn_id, const UploadContent& content,
                                                  const std::optional<std::string>& checksum, const std::string& name,
                                                  bool is_package, std::optional<double> content_updated_at) {
  check_id(quarn_id, "file id");
  quarn_verify<TypeError>()(content.stream != nullptr && content.length.has_value(),
                            "An upload needs its content stream and the content's length");
  return guarded([&] {
    // No adjuster here: a deleted item in the answer is the file itself, so ITEM_DELETED keeps its
    // meaning, unlike for a new file, where the parent is meant.
    return upload(
        quarn_id, content,
        [&] {
          return client_.pre_flight_upload_new_file_version(quarn_id, name, static_cast<std::int64_t>(*content.length),
                                                            checksum, mode_.synced_states_for_synced_item, {},
                                                            preflight_options());
        },
        [&](const std::optional<std::string>& upload_url) {
          // The checksum goes with both the preflight and the upload, because the file may change
          // on the server between the two requests.
          return client_.upload_new_file_version(quarn_id, name, content, checksum, mode_.synced_states_for_synced_item,
                                                 content_updated_at, is_package, upload_url, file_ops());
        },
        {});
  });
}

// ---- users, applications, events

QuarnResult QuarnServerAPI::get_app_settings() {
  return guarded([&] { return to_quarn_result(client_.get_current_app_settings()); });
}

QuarnResult QuarnServerAPI::get_current_user() {
  return guarded([&] {
    // Allows automatic retries, which the file operations turn off.
    NetworkOptions request = options(BackoffBudgetIdentifier::USER_INFORMATION, true);
    request.requires_json_response = true;
    return to_quarn_result(client_.get_info_for_current_user(kCurrentUserFields, request));
  });
}

QuarnResult QuarnServerAPI::get_group_memberships_for_current_user(const FieldList& fields) {
  return guarded([&] {
    // Shares the back-off identifier of the file operations but not their configured timeout.
    NetworkOptions request = options(BackoffBudgetIdentifier::FILE_OPS, false);
    request.requires_json_response = true;
    return to_quarn_result(client_.get_group_memberships_for_current_user(fields, request));
  });
}

QuarnResult QuarnServerAPI::get_events(const std::string& stream_position, int limit) {
  return guarded([&] {
    // The timing covers the request alone; building the result and the conversion below are not
    // measured.
    QuarnResult result = to_quarn_result(timed_api_call(kMetricModule, "API_CALL_EVENTS_GET", [&] {
      return client_.get_events_stream(stream_position, std::string(mode_.olvec_stream_type), limit,
                                       options(BackoffBudgetIdentifier::OLVEC, true));
    }));
    const nlohmann::json& page = result.quarn_item_json();
    // Failures and pages that are not objects go back untouched. The object test also guarantees
    // that the result holds JSON, which std::get below relies on.
    if (!result.is_success() || !page.is_object()) return result;
    const auto position = page.find("next_stream_position");
    // A position that is already text, or absent, needs no conversion.
    if (position == page.end() || !position->is_number()) return result;
    // Results are immutable, so the change is made on a copy of the fields and a new result is
    // built from it.
    QuarnResult::Fields fields = result.fields();
    auto& item = std::get<nlohmann::json>(fields.quarn_item);
    // Callers pass the position back as text, so a number such as 1234 becomes "1234". The digits
    // come straight from the JSON number, without a detour through floating point for integers.
    item["next_stream_position"] = item["next_stream_position"].dump();
    return QuarnResult(std::move(fields));
  });
}

QuarnResult QuarnServerAPI::get_realtime_server() {
  return guarded([&] {
    QuarnResult result = to_quarn_result(client_.get_realtime_server(
        std::string(mode_.olvec_stream_type), options(BackoffBudgetIdentifier::OLVEC, true)));
    if (!result.is_success()) return result;
    const nlohmann::json& body = result.quarn_item_json();
    // Only the presence of "entries" is checked, not its type or whether it is empty.
    if (body.is_object() && body.contains("entries")) return result;
    QLOG_ERROR("Quarn API for get_realtime_server returned bogus quarn_item data: {}", body.dump());
    // Turns a formally successful answer into a failure that keeps the body and links for
    // diagnosis. It carries no error information, since the server reported no error.
    return QuarnResult({.failure_reason = Reason::UNEXPECTED_ERROR, .quarn_item = body, .links = result.links()});
  });
}

QuarnResult QuarnServerAPI::get_next_app_version(const std::string& current_version) {
  return guarded([&] {
    // A request outside the file operations: it has its own back-off identifier and may be retried
    // automatically.
    return to_quarn_result(
        client_.get_next_app_version(current_version, options(BackoffBudgetIdentifier::AUTO_UPDATE, true)));
  });
}

QuarnResult QuarnServerAPI::get_item_info(const QuarnNativeID& quarn_native_id, const FieldList& fields) {
  if (quarn_native_id.native_item_type == QuarnNativeItemType::FOLDER) {
    // The false asks for the folder itself and not its children, so both branches return
    // information about one item.
    return get_folder_info(quarn_native_id.quarn_id, false, fields);
  }
  if (quarn_native_id.native_item_type == QuarnNativeItemType::FILE) {
    return get_file_info(quarn_native_id.quarn_id, fields);
  }
  // The condition is constant, so every type other than folder and file raises ValueError and no
  // request is sent.
  quarn_verify<ValueError>()(false, "Making API queries for QuarnNativeItemType {} is not yet supported",
                             quarn_native_id.native_item_type);
  return {};
}

}  // namespace quarn
