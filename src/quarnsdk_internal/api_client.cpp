/*
 * Offers the service's folder, file, collaboration, event and user operations as methods that
 * describe a request in a Call and pass it to make_request. That method adds the token and the
 * caller's network options, sends, and wraps the answer in an APIResult. An unsuccessful answer is
 * logged and still returned, so callers have to check the result. Small helpers build the optional
 * headers and query values, and both kinds of upload share one method that fixes the digest and
 * the multipart layout.
 */
#include "quarnsdk_internal/api_client.h"

#include <array>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"

namespace quarn {
namespace {

// Strips every trailing slash and adds one back, so "a", "a/" and "a//" all become "a/" and a path
// can be appended directly.
std::string with_one_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// One state becomes a JSON string and a list becomes a JSON array, even when the list holds a
// single state.
nlohmann::json sync_state_json(const SyncStateValue& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return *one;
  return std::get<std::vector<std::string>>(value);
}

// An empty list leaves the parameter out altogether instead of sending "fields=" with no names;
// {"id", "name"} is sent as "id,name".
void add_fields(QueryPairs& params, const FieldList& fields) {
  if (fields.empty()) return;
  std::string joined;
  for (const auto& f : fields) joined += (joined.empty() ? "" : ",") + f;
  params.emplace_back("fields", joined);
}

// With an etag the request is conditional: under HTTP the server carries it out only if the object
// still has that tag. Without one the header is absent and the change applies to whatever is
// current.
void add_if_match(HttpHeaders& headers, const std::optional<std::string>& etag) {
  if (etag) headers.emplace_back("If-Match", *etag);
}

// The three states have the same type, so their order matters and the compiler cannot catch a
// swap. Callers pass {} in the places that do not apply, and when all three are empty no header is
// added.
void add_sync_states(HttpHeaders& headers, const SyncState& target, const SyncState& parent,
                     const SyncState& destination) {
  if (auto value = sync_state_header(target, parent, destination)) headers.emplace_back("QuarnSync", *value);
}

// The API calls below use both spellings: "recursive" is sent in lower case, while "notify" and
// "force" are sent capitalised.
std::string true_or_false(bool value, bool capitalised) {
  if (capitalised) return value ? "True" : "False";
  return value ? "true" : "false";
}

std::string joined_hosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h;
  return out;
}

// The SHA-1 of the content: the given one, or read from the stream, which then seeks back.
std::string content_sha1(const UploadContent& content) {
  // A given digest is used as it stands and the stream is not touched, which is the way to upload
  // from a stream that cannot seek.
  if (content.sha1) return *content.sha1;
  ReadableStream& stream = *content.stream;
  // Hashing uses up the stream, so its position is noted first and restored afterwards; without
  // that the upload would begin where the hashing stopped. A stream that cannot tell its position
  // is refused before anything is read from it.
  const auto start = stream.tell();
  if (!start) throw TypeError("The SHA-1 of an upload whose stream cannot seek must be given");
  std::string sha1 = pyfile_sha1(stream);
  stream.seek(*start);
  return sha1;
}

}  // namespace

// Only the states that are set appear as keys. A parent state "a" alone gives
// {"parent_sync_state":"a"}, the list "a", "b" gives {"parent_sync_state":["a","b"]}, and with no
// state at all the result is nullopt rather than "{}".
std::optional<std::string> sync_state_header(const SyncState& target_sync_state, const SyncState& parent_sync_state,
                                             const SyncState& destination_sync_state) {
  nlohmann::json value = nlohmann::json::object();
  if (target_sync_state) value["target_sync_state"] = sync_state_json(*target_sync_state);
  if (parent_sync_state) value["parent_sync_state"] = sync_state_json(*parent_sync_state);
  if (destination_sync_state) value["destination_sync_state"] = sync_state_json(*destination_sync_state);
  if (value.empty()) return std::nullopt;
  return value.dump();
}

// Both addresses are brought to exactly one trailing slash here, and the methods rely on that when
// they append paths such as "files/content".
APIClient::APIClient(std::shared_ptr<const AccessTokenSource> session, std::shared_ptr<RequestSender> network_api,
                     std::string base_url, std::string upload_url)
    : session_(std::move(session)),
      network_api_(std::move(network_api)),
      base_url_(with_one_slash(std::move(base_url))),
      upload_url_(with_one_slash(std::move(upload_url))) {}

// Every operation ends here. This method does not renew the token or send a second time; the
// answer goes back to the caller whatever its status.
APIResult APIClient::make_request(Call call, const NetworkOptions& request_data) const {
  // The token is read once and used both for the header and for the result, so the result carries
  // the very token the request went out with, even if the source changes its token meanwhile.
  const std::string token = session_->access_token();
  NetworkRequest request;
  request.communication_method = call.method;
  request.target_url = std::move(call.url);
  request.params = std::move(call.params);
  request.headers = {{"Authorization", "Bearer " + token}};
  // The call's own headers are appended after Authorization and do not replace it, so a Call
  // should not name that header itself.
  request.headers.insert(request.headers.end(), call.headers.begin(), call.headers.end());
  // The JSON content type is set only together with a JSON body; calls without one, and multipart
  // uploads, leave it alone.
  if (call.json_body) {
    request.data = call.json_body->dump();
    request.content_type = "application/json";
  }
  request.multiparts = std::move(call.multiparts);
  request.stream = call.download;
  // The options are applied once the request is otherwise complete. The result below then takes
  // requires_json_response from the request and not from the call, so it sees the value that was
  // in force for the send.
  request_data.apply_to(request, call.requires_json_response);

  // The request is not moved into the network, because the warning below still reads its method
  // and address.
  APIResult result(network_api_->request(request), token, request.requires_json_response, call.download);
  if (!result.is_successful()) {
    // The headers are gathered into a JSON object because the sanitising helper works on one; when
    // a header name occurs more than once, the last value is the one logged.
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : result.headers()) headers[k] = v;
    const nlohmann::json& body = result.as_dictionary();
    QLOG_WARNING("API call failed with status code: {:>}, method: {:>}, endpoint:{}, headers: {}, body {}",
                 result.get_status_code(), request.communication_method, sanitized_url(request.target_url),
                 sanitized_dictionary(headers).dump(), (body.is_object() ? sanitized_dictionary(body) : body).dump());
  }
  return result;
}

// Takes a complete address, unlike the methods below, which name a path under the base address.
APIResult APIClient::get(const std::string& url, const NetworkOptions& request_data) const {
  return make_request({.method = CommunicationMethod::GET, .url = url}, request_data);
}

// ---- folders

APIResult APIClient::create_folder(const std::string& name, const std::string& parent_id,
                                   const SyncState& destination_sync_state, FolderRequest folder_keys,
                                   const NetworkOptions& request_data) const {
  // The two arguments overwrite any name or parent already in folder_keys. The keys are taken by
  // value, so the caller's object keeps its own.
  folder_keys.name = name;
  folder_keys.parent_id = parent_id;
  Call call{.method = CommunicationMethod::POST, .url = api("folders"), .json_body = folder_keys.to_json()};
  add_sync_states(call.headers, {}, {}, destination_sync_state);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::get_folder_items(const std::string& folder_id, const FieldList& fields,
                                      const NetworkOptions& request_data, std::int64_t offset) const {
  // Fetches one page, with a limit of 1000 entries, and does not follow on to the next. For a
  // folder of 2500 entries the caller asks three times, with offsets 0, 1000 and 2000.
  Call call{.method = CommunicationMethod::GET, .url = api("folders/" + folder_id + "/items"),
            .params = {{"limit", "1000"}}};
  // Zero and negative offsets are not sent, which means the listing starts from the beginning.
  if (offset > 0) call.params.emplace_back("offset", std::to_string(offset));
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::delete_folder(const std::string& folder_id, bool recursive_delete,
                                   const SyncState& target_sync_state, const NetworkOptions& request_data) const {
  // A delete may succeed with an empty answer, so JSON is not required of it; the other deletes
  // here do the same.
  Call call{.method = CommunicationMethod::DELETE, .url = api("folders/" + folder_id),
            .params = {{"recursive", true_or_false(recursive_delete, false)}}, .requires_json_response = false};
  add_sync_states(call.headers, target_sync_state, {}, {});
  return make_request(std::move(call), request_data);
}

APIResult APIClient::copy_folder(const std::string& folder_id, const std::string& destination_folder_id,
                                 const std::optional<std::string>& name, const NetworkOptions& request_data) const {
  // The source folder is named in the path and the destination in the body as the new parent.
  const FolderRequest body{.name = name, .parent_id = destination_folder_id};
  return make_request(
      {.method = CommunicationMethod::POST, .url = api("folders/" + folder_id + "/copy"), .json_body = body.to_json()},
      request_data);
}

APIResult APIClient::get_folder_info(const std::string& folder_id, const FieldList& fields,
                                     const NetworkOptions& request_data) const {
  Call call{.method = CommunicationMethod::GET, .url = api("folders/" + folder_id)};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::update_folder_info(const std::string& folder_id, const std::optional<std::string>& etag,
                                        const SyncState& target_sync_state, const SyncState& destination_sync_state,
                                        const FolderRequest& folder_keys, const NetworkOptions& request_data) const {
  // Calls on an existing folder send its sync state as the target, while calls on an existing file
  // send the state of the parent. The destination state goes along in both kinds of update.
  Call call{.method = CommunicationMethod::PUT, .url = api("folders/" + folder_id), .json_body = folder_keys.to_json()};
  add_if_match(call.headers, etag);
  add_sync_states(call.headers, target_sync_state, {}, destination_sync_state);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::collab_folder(const std::string& folder_id, const std::string& email_address,
                                   const FieldList& fields, const NetworkOptions& request_data) const {
  // The role and the notify value are fixed here, so every collaboration made through this method
  // asks for an editor and sends notify=False; the caller chooses the folder, the address and the
  // fields returned.
  const CollabRequest body{.folder_id = folder_id, .accessible_by = email_address, .role = "editor"};
  Call call{.method = CommunicationMethod::POST, .url = api("collaborations"), .params = {{"notify", "False"}},
            .json_body = body.to_json()};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::delete_collab(const std::string& collab_id, const NetworkOptions& request_data) const {
  return make_request({.method = CommunicationMethod::DELETE, .url = api("collaborations/" + collab_id),
                       .requires_json_response = false},
                      request_data);
}

APIResult APIClient::get_folder_collaborations(const std::string& folder_id, const FieldList& fields,
                                               const NetworkOptions& request_data) const {
  Call call{.method = CommunicationMethod::GET, .url = api("folders/" + folder_id + "/collaborations")};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

// ---- files

APIResult APIClient::copy_file(const std::string& file_id, const std::string& destination_folder_id,
                               const std::optional<std::string>& name, const NetworkOptions& request_data) const {
  // Works like copy_folder, with the file in the path and the destination as parent_id in the
  // body.
  const FileInfoRequest body{.name = name, .parent_id = destination_folder_id};
  return make_request(
      {.method = CommunicationMethod::POST, .url = api("files/" + file_id + "/copy"), .json_body = body.to_json()},
      request_data);
}

APIResult APIClient::delete_file(const std::string& file_id, const std::optional<std::string>& etag,
                                 const SyncState& parent_sync_state, const NetworkOptions& request_data) const {
  // The etag guards against deleting a file that has changed since the caller last saw it; passing
  // none deletes without that check.
  Call call{.method = CommunicationMethod::DELETE, .url = api("files/" + file_id), .requires_json_response = false};
  add_if_match(call.headers, etag);
  add_sync_states(call.headers, {}, parent_sync_state, {});
  return make_request(std::move(call), request_data);
}

APIResult APIClient::download_file(const std::string& file_id, const std::optional<std::string>& version,
                                   const SyncState& parent_sync_state, const NetworkOptions& request_data) const {
  // The download flag does two things in make_request: it asks the network for a streamed answer
  // and tells the result to treat it as one. JSON is not required, since the answer is the file's
  // content.
  Call call{.method = CommunicationMethod::GET, .url = api("files/" + file_id + "/content"),
            .requires_json_response = false, .download = true};
  // Without a version the parameter is left out, not sent empty.
  if (version) call.params.emplace_back("version", *version);
  add_sync_states(call.headers, {}, parent_sync_state, {});
  return make_request(std::move(call), request_data);
}

APIResult APIClient::get_file_info(const std::string& file_id, const FieldList& fields,
                                   const NetworkOptions& request_data) const {
  Call call{.method = CommunicationMethod::GET, .url = api("files/" + file_id)};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::update_file_info(const std::string& file_id, const std::optional<std::string>& etag,
                                      const SyncState& parent_sync_state, const SyncState& destination_sync_state,
                                      const FileInfoRequest& file_keys, const NetworkOptions& request_data) const {
  // The body holds the changed fields, while the etag and the sync states travel as headers, so
  // the conditions stay apart from the data.
  Call call{.method = CommunicationMethod::PUT, .url = api("files/" + file_id), .json_body = file_keys.to_json()};
  add_if_match(call.headers, etag);
  add_sync_states(call.headers, {}, parent_sync_state, destination_sync_state);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::lock(const std::string& file_id, bool lock, const NetworkOptions& request_data) const {
  // The lock field is set in both cases, to a value for locking and to JSON null for unlocking, so
  // unlocking is stated in the body and not expressed by leaving the field out.
  const nlohmann::json value = lock ? nlohmann::json({{"", ""}}) : nlohmann::json(nullptr);
  const FileInfoRequest body{.lock = value};
  return make_request({.method = CommunicationMethod::PUT, .url = api("files/" + file_id),
                       .params = {{"fields", "lock"}}, .json_body = body.to_json()},
                      request_data);
}

// Announces an upload by parent, name and size without sending content. It goes to the API
// address, not to the upload host.
APIResult APIClient::pre_flight_upload_file(const std::string& parent_folder_id, const std::string& name,
                                            std::int64_t size, const SyncState& destination_sync_state,
                                            const std::vector<std::string>& denylisted_accelerator_hosts,
                                            const NetworkOptions& request_data) const {
  FilePreflightRequest body{.parent_id = parent_folder_id, .name = name, .size = size};
  // The field stays unset for an empty list; otherwise the hosts are sent as one text joined by
  // commas.
  if (!denylisted_accelerator_hosts.empty()) body.unreachable_hosts = joined_hosts(denylisted_accelerator_hosts);
  Call call{.method = CommunicationMethod::OPTIONS, .url = api("files/content"), .json_body = body.to_json()};
  add_sync_states(call.headers, {}, {}, destination_sync_state);
  return make_request(std::move(call), request_data);
}

// Shared by new files and new versions, which differ in address, metadata and headers. The order
// is fixed: the stream is checked, the digest is computed and the stream put back, and only then
// is it handed to the multipart body.
APIResult APIClient::upload(std::string url, const nlohmann::json& metadata, const std::string& file_name,
                            const UploadContent& content, HttpHeaders headers,
                            const NetworkOptions& request_data) const {
  // Must come first, because content_sha1() dereferences the stream when no digest was given.
  if (!content.stream) throw TypeError("An upload needs a content stream");
  // The header is named Content-MD5, but the value put in it is the SHA-1 digest. Computing a real
  // MD5 here would change what is sent.
  headers.emplace_back("Content-MD5", content_sha1(content));
  MultipartFields parts;
  // The metadata goes as a JSON part ahead of the file part, so it precedes the content in the
  // body.
  parts.emplace_back("metadata", MultipartFile{.file_name = "", .data = metadata.dump(), .mime_type = "application/json",
                                               .body_file_name = "", .length = std::nullopt});
  // The part shares the caller's stream and does not copy the content, so the stream must not be
  // read or moved elsewhere while the request is being sent.
  parts.emplace_back("file", MultipartFile{.file_name = file_name, .data = content.stream, .mime_type = "",
                                           .body_file_name = "unused", .length = content.length});
  return make_request({.method = CommunicationMethod::POST, .url = std::move(url), .headers = std::move(headers),
                       .multiparts = std::move(parts)},
                      request_data);
}

APIResult APIClient::upload_file(const FileContentRequest& content, const SyncState& destination_sync_state,
                                 const std::optional<std::string>& override_url,
                                 const NetworkOptions& request_data) const {
  HttpHeaders headers;
  add_sync_states(headers, {}, {}, destination_sync_state);
  // An override replaces the whole address, path included, so it is used exactly as given. A
  // request without a name sends an empty file name in the file part.
  return upload(override_url.value_or(upload_url_ + "files/content"), content.metadata(), content.name.value_or(""),
                content.content_stream, std::move(headers), request_data);
}

APIResult APIClient::get_file_version_history(const std::string& file_id, const NetworkOptions& request_data) const {
  return make_request({.method = CommunicationMethod::GET, .url = api("files/" + file_id + "/versions")}, request_data);
}

APIResult APIClient::upload_new_file_version(const std::string& file_id, const std::string& name,
                                             const UploadContent& content, const std::optional<std::string>& etag,
                                             const SyncState& parent_sync_state,
                                             const std::optional<double>& content_modified_at,
                                             const std::optional<bool>& is_package,
                                             const std::optional<std::string>& override_url,
                                             const NetworkOptions& request_data) const {
  // Only the modification time and the package flag enter the metadata. The name is passed on
  // separately as the file part's name, and the content comes from its own argument.
  const FileContentRequest metadata{.content_modified_at = content_modified_at, .is_package = is_package};
  HttpHeaders headers;
  add_if_match(headers, etag);
  add_sync_states(headers, {}, parent_sync_state, {});
  return upload(override_url.value_or(upload_url_ + "files/" + file_id + "/content"), metadata.metadata(), name,
                content, std::move(headers), request_data);
}

APIResult APIClient::pre_flight_upload_new_file_version(const std::string& file_id, const std::string& name,
                                                        std::int64_t size, const std::optional<std::string>& etag,
                                                        const SyncState& parent_sync_state,
                                                        const std::vector<std::string>& denylisted_accelerator_hosts,
                                                        const NetworkOptions& request_data) const {
  // No parent is set, unlike in the check for a new file, because the file id in the path already
  // says which file is meant.
  FilePreflightRequest body{.name = name, .size = size};
  if (!denylisted_accelerator_hosts.empty()) body.unreachable_hosts = joined_hosts(denylisted_accelerator_hosts);
  Call call{.method = CommunicationMethod::OPTIONS, .url = api("files/" + file_id + "/content"),
            .json_body = body.to_json()};
  // The check carries the same etag and parent state as upload_new_file_version, so it is made
  // under the same conditions as the upload that follows.
  add_if_match(call.headers, etag);
  add_sync_states(call.headers, {}, parent_sync_state, {});
  return make_request(std::move(call), request_data);
}

// ---- events, users, applications

APIResult APIClient::get_events_stream(const std::string& stream_position, const std::string& stream_type, int limit,
                                       const NetworkOptions& request_data) const {
  // The position is passed on as text, without being parsed or checked, so a caller can hand back
  // a position exactly as it received it.
  return make_request({.method = CommunicationMethod::GET, .url = api("events"),
                       .params = {{"stream_position", stream_position},
                                  {"stream_type", stream_type},
                                  {"limit", std::to_string(limit)}}},
                      request_data);
}

APIResult APIClient::get_managed_users(const NetworkOptions& request_data) const {
  // Sends no limit or offset, so one call brings whatever the service returns for a single plain
  // request.
  return make_request({.method = CommunicationMethod::GET, .url = api("users")}, request_data);
}

APIResult APIClient::get_info_for_current_user(const FieldList& fields, const NetworkOptions& request_data) const {
  // The path holds no user id; the token in the Authorization header is what tells the service who
  // is meant.
  Call call{.method = CommunicationMethod::GET, .url = api("users/me")};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::get_user_info(const std::string& user_id, const NetworkOptions& request_data) const {
  return make_request({.method = CommunicationMethod::GET, .url = api("users/" + user_id)}, request_data);
}

APIResult APIClient::create_enterprise_user(const std::string& login, const std::string& name, UserRequest user_keys,
                                            const NetworkOptions& request_data) const {
  // As in create_folder, the arguments win over the same fields in the keys, and the caller's copy
  // is left alone.
  user_keys.login = login;
  user_keys.name = name;
  return make_request({.method = CommunicationMethod::POST, .url = api("users"), .json_body = user_keys.to_json()},
                      request_data);
}

APIResult APIClient::delete_enterprise_user(const std::string& user_id, bool notify, bool force,
                                            const NetworkOptions& request_data) const {
  // Both flags are always sent, also when false: notify on and force off give notify=True and
  // force=False.
  return make_request({.method = CommunicationMethod::DELETE, .url = api("users/" + user_id),
                       .params = {{"notify", true_or_false(notify, true)}, {"force", true_or_false(force, true)}},
                       .requires_json_response = false},
                      request_data);
}

APIResult APIClient::get_group_memberships_for_current_user(const FieldList& fields,
                                                            const NetworkOptions& request_data) const {
  Call call{.method = CommunicationMethod::GET, .url = api("users/me/memberships")};
  add_fields(call.params, fields);
  return make_request(std::move(call), request_data);
}

APIResult APIClient::get_current_app_settings(const NetworkOptions& request_data) const {
  // As with users/me, the path names no application, so the answer depends on the token the
  // request carries.
  return make_request({.method = CommunicationMethod::GET, .url = api("apps/me/settings")}, request_data);
}

}  // namespace quarn
