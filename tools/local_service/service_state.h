// The state of the loopback service: accounts, OAuth clients and tokens, devices, groups, the item
// tree with contents, versions, locks, collaborations and per-user folder sync states, and the
// append-only event log with its retention horizon. Every change made through it appends the
// events its users will read. Kept in SQLite (a data folder, or memory).
//
// Owned by LocalService. Any thread may call any member: one mutex (mutex_) guards the database
// and every member below it. The content store guards itself: contents are hashed and written
// before a change takes the mutex, and read after it is released. The event listener is called
// after the mutex is released, on the thread that made the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/content_store.h"
#include "local_service/database.h"

namespace quarn::local_service {

using Id = std::int64_t;
using nlohmann::json;
inline constexpr Id kRootId = 0;

// A failure of a REST call: the status, the error code and the rest of the error body.
class ApiError : public std::runtime_error {
 public:
  ApiError(unsigned status, std::string code, std::string message, json context_info = nullptr)
      : std::runtime_error(message), status(status), code(std::move(code)), context_info(std::move(context_info)) {}
  unsigned status;
  std::string code;
  json context_info;
  json extra = json::object();  // further top-level members of the error body
};

// Parses a decimal item id; ApiError 404 not_found for anything else.
Id parse_id(const std::string& text);

// A failure of a token request: {"error": ..., "error_description": ...}.
class OAuthError : public std::runtime_error {
 public:
  OAuthError(unsigned status, std::string error, std::string description)
      : std::runtime_error(description), status(status), error(std::move(error)) {}
  unsigned status;
  std::string error;
};

struct StateOptions {
  bool root_folders_synced_by_default = true;
  std::chrono::seconds access_token_lifetime{3600};
  std::chrono::seconds refresh_token_lifetime{60L * 24 * 3600};
  std::int64_t default_space_amount = 10LL * 1024 * 1024 * 1024;
  std::int64_t default_max_upload_size = 5LL * 1024 * 1024 * 1024;
  // Positions the feed keeps (0: all): older entries are dropped and their positions become out of date.
  std::int64_t event_retention = 0;
};

struct UserRow {
  Id id = 0;
  std::string login;
  std::string name;
  std::optional<Id> enterprise_id;
  std::int64_t space_amount = 0;
  std::int64_t max_upload_size = 0;
  bool device_pinning = false;
  int max_devices = 0;
  bool is_service_account = false;
};

struct ItemRow {
  Id id = 0;
  std::string type;  // "file" or "folder"
  std::string name;
  Id parent_id = kRootId;  // kRootId: the owner's root
  Id owner_id = 0;
  std::string status = "active";  // "active", "trashed", "deleted"
  std::optional<Id> trash_root;   // the item whose trashing took this one along
  std::int64_t sequence_id = 0;
  std::string created_at;
  std::string modified_at;
  std::optional<std::string> content_created_at;
  std::optional<std::string> content_modified_at;
  std::optional<std::string> trashed_at;
  Id created_by = 0;
  Id modified_by = 0;
  std::optional<std::string> sha1;
  std::int64_t size = 0;
  std::optional<Id> version_id;
  bool is_package = false;
  std::optional<std::string> shared_link;  // the link's token
  std::string description;
  std::optional<Id> lock_id;
  std::optional<Id> lock_by;
  std::optional<std::string> lock_at;
  bool lock_prevents_download = false;

  bool is_folder() const { return type == "folder"; }
  bool is_file() const { return type == "file"; }
  bool active() const { return status == "active"; }
};

// The "QuarnSync" request header: the states the target, its parent and the destination must be in.
struct SyncPreconditions {
  std::optional<std::vector<std::string>> target;
  std::optional<std::vector<std::string>> parent;
  std::optional<std::vector<std::string>> destination;
};

// "fields=a,b": the members asked for; nothing = the default set.
using FieldSet = std::optional<std::set<std::string>>;

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;  // empty for grants without one
  std::int64_t expires_in = 0;
};

// Who a bearer token belongs to.
struct Principal {
  Id user_id = 0;
  bool is_application = false;  // a client-credentials token
  std::string client_id;
  std::string access_token;
};

enum class AuthFailure { missing, invalid, expired };

// The token of an "Authorization: Bearer <token>" header; nothing when there is none.
std::optional<std::string> bearer_token(const std::optional<std::string>& authorization_header);

struct DeviceInfo {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// One appended event as the long-poll notifier needs it.
struct EventNotice {
  Id user_id = 0;
  std::int64_t position = 0;
  bool in_sync_stream = false;
};

enum class PositionState { has_events, up_to_date, out_of_date };

struct UploadRequest {
  std::shared_ptr<StagedContent> content;  // finished; committed by the upload that takes it
  std::optional<std::string> content_sha1;  // the Content-MD5 header (a SHA-1 hex digest)
  std::optional<std::string> content_created_at;
  std::optional<std::string> content_modified_at;
  std::optional<bool> is_package;
};

struct Release {
  std::string version_name;
  std::string platform;  // "win64", "win32", "osx", "linux64", ...
  std::string download_url;
  std::optional<std::string> checksum;
  json custom_metadata = json::object();
};

class ServiceState {
 public:
  ServiceState(const std::optional<std::filesystem::path>& data_dir, StateOptions options);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // "https://127.0.0.1:P/": the base of every address the service hands out.
  void set_base_url(std::string base_url);
  std::string base_url() const;
  void set_event_listener(std::function<void(const std::vector<EventNotice>&)> listener);
  const StateOptions& options() const { return options_; }
  // Where uploads stage their contents (thread-safe; needs no lock of the state).
  ContentStore& contents() { return *contents_; }

  // ---- accounts (service_state_accounts.cpp)
  void add_client(const std::string& client_id, const std::string& client_secret);
  bool client_valid(const std::string& client_id, const std::string& client_secret);
  bool client_exists(const std::string& client_id);
  Id add_enterprise(const std::string& name);
  Id add_user(const std::string& login, const std::string& password, const std::string& name = "",
              std::optional<Id> enterprise_id = std::nullopt);
  std::optional<UserRow> find_user(const std::string& login);
  std::optional<UserRow> find_user(Id id);
  UserRow user(Id id);
  bool check_password(const std::string& login, const std::string& password);
  void set_user_limits(Id user, std::optional<std::int64_t> space_amount, std::optional<std::int64_t> max_upload_size);
  json user_json(Id user);  // users/me
  std::int64_t space_used(Id user);

  Id add_group(const std::string& name);
  Id add_group_member(Id group, Id user);  // emits GROUP_ADD_USER
  void remove_group_member(Id membership);  // emits GROUP_REMOVE_USER
  json memberships_json(Id user);

  void set_device_pinning(Id user, bool enabled, int max_devices);
  void block_device(Id user, const std::string& device_id);
  std::vector<std::string> pinned_devices(Id user);
  // [{"device_id", "device_name" (null when none was sent), "blocked"}] in device id order.
  json devices_json(Id user);

  std::string issue_authorization_code(Id user, const std::string& client_id, const std::string& redirect_uri);
  TokenGrant grant_authorization_code(const std::string& client_id, const std::string& code,
                                      const std::optional<std::string>& redirect_uri, const DeviceInfo& device);
  TokenGrant grant_password(const std::string& client_id, const std::string& username, const std::string& password,
                            const DeviceInfo& device);
  TokenGrant grant_refresh(const std::string& client_id, const std::string& refresh_token, const DeviceInfo& device);
  TokenGrant grant_client_credentials(const std::string& client_id);
  // Control: tokens without a sign-in (no device, so device pinning does not apply).
  TokenGrant grant_for_user(Id user, const std::string& client_id);
  // Access token of a user given by a verified assertion (JWT bearer grant).
  TokenGrant grant_assertion_subject(const std::string& client_id, const std::string& sub_type, const std::string& sub);
  // Revokes the token and its pair; with a client id only when the token was issued to that client.
  void revoke(const std::string& token, const std::string& client_id = "");
  std::variant<Principal, AuthFailure> authenticate(const std::optional<std::string>& authorization_header);
  void expire_access_token(const std::string& token);
  void expire_access_tokens_of(Id user);

  // ---- items (service_state_items.cpp)
  std::optional<ItemRow> find_item(Id id);
  json item_json(Id user, Id item, const FieldSet& fields);  // throws 404 when not visible
  json folder_items_json(Id user, Id folder, const FieldSet& fields, std::int64_t offset, std::int64_t limit);
  json full_listing_json(Id user);  // {"items": [...]}: every item of the synced view, parents first
  json collaborations_json(Id user, Id folder);
  json search_json(Id user, const std::string& query, bool in_contents, std::int64_t offset, std::int64_t limit);
  // Content of a file (its current version or `version`), checked for read access and download
  // locks. The source is opened under the lock and read after it.
  std::shared_ptr<const ByteSource> download(Id user, Id file, std::optional<Id> version);
  // The current content of a file (empty when it has none), without access checks.
  std::shared_ptr<const ByteSource> content_of(Id file);
  // The active item a shared link's token opens, if any.
  std::optional<ItemRow> shared_item(const std::string& token);
  std::string folder_sync_state(Id user, Id folder);  // "synced", "partially_synced", "not_synced"
  std::vector<ItemRow> children_of(Id user, Id folder);  // active children in the user's view
  std::optional<Id> find_path(Id user, const std::string& path);  // "a/b/c" below the user's root

  // ---- changes (service_state_changes.cpp); `actor` is the user making the change
  json create_folder(Id actor, Id parent, const std::string& name, const std::optional<std::string>& sync_state,
                     const SyncPreconditions& pre, const FieldSet& fields);
  // PUT folders/{id}: members "name", "parent", "sync_state", "shared_link", "description".
  json update_folder(Id actor, Id folder, const json& body, const std::optional<std::string>& if_match,
                     const SyncPreconditions& pre, const FieldSet& fields);
  void delete_folder(Id actor, Id folder, bool recursive, const std::optional<std::string>& if_match,
                     const SyncPreconditions& pre);
  // PUT files/{id}: members "name", "parent", "lock", "shared_link", "description".
  json update_file(Id actor, Id file, const json& body, const std::optional<std::string>& if_match,
                   const SyncPreconditions& pre, const FieldSet& fields);
  void delete_file(Id actor, Id file, const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  void preflight_new_file(Id actor, Id parent, const std::string& name, std::int64_t size,
                          const SyncPreconditions& pre);
  void preflight_new_version(Id actor, Id file, const std::optional<std::string>& name, std::int64_t size,
                             const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  json upload_new_file(Id actor, Id parent, const std::string& name, const UploadRequest& upload,
                       const SyncPreconditions& pre);
  json upload_new_version(Id actor, Id file, const std::optional<std::string>& name, const UploadRequest& upload,
                          const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  void restore(Id actor, Id item);
  void purge(Id actor, Id item);
  void set_lock(Id actor, Id file, bool locked, bool prevent_download = false);
  json create_shared_link(Id actor, Id item);
  Id collaborate(Id actor, Id folder, const std::string& accessible_type, Id accessible_id, const std::string& role,
                 const std::string& status = "accepted");
  void set_collaboration_role(Id actor, Id collaboration, const std::string& role);
  void remove_collaboration(Id actor, Id collaboration);
  void set_sync_state(Id user, Id folder, const std::string& state);

  // ---- event feed (service_state_events.cpp)
  json read_events(Id user, const std::string& stream_type, const std::string& position, std::int64_t limit);
  std::int64_t stream_end();
  PositionState position_state(Id user, const std::string& stream_type, const std::string& position);
  std::string channel_for(Id user, const std::string& stream_type);
  std::optional<std::pair<Id, std::string>> channel(const std::string& channel_id);
  void append_control_entry(Id user, const std::string& start_time, std::int64_t window);
  // Every position before the current end becomes out of date (and its events are dropped).
  void declare_out_of_date();
  std::int64_t horizon();
  // Answers next_stream_position as a JSON number instead of a text (both forms occur).
  void set_integer_stream_positions(bool enabled);

  // ---- application data
  void set_releases(std::vector<Release> releases);
  json versions_json(const std::string& version_after, const std::string& platform);
  void set_app_settings(json settings);
  json app_settings();

 private:
  friend class StateTransaction;

  // Everything below runs with mutex_ held.
  void create_schema();
  Id next_id();
  std::string meta(const std::string& key, const std::string& fallback = "");
  void set_meta(const std::string& key, const std::string& value);

  ItemRow load_item(Id id);  // throws 404 not_found
  void save_item(const ItemRow& item);
  std::vector<ItemRow> query_items(const std::string& where, Id a, std::optional<Id> b = std::nullopt);
  std::vector<Id> ancestors(const ItemRow& item);  // parent first, up to the top-level item
  std::set<Id> groups_of(Id user);

  struct Access {
    bool accessible = false;
    std::string role;  // "owner", "co-owner", "editor", "viewer", ...
    Id view_parent = kRootId;
  };
  Access access(Id user, const ItemRow& item);
  std::set<Id> audience(const ItemRow& item);  // every user who can see the item
  bool can_write(const Access& a) const;
  bool can_upload(const Access& a) const;
  ItemRow readable_item(Id user, Id id);  // active and accessible, else 404
  ItemRow writable_item(Id user, Id id);
  ItemRow writable_folder(Id user, Id id, bool parent_role);  // kRootId allowed
  void check_not_locked_against(Id user, const ItemRow& item);

  std::string stored_sync_state(Id user, Id folder);
  bool has_synced_descendant(Id user, Id folder);
  std::string effective_sync_state(Id user, Id folder);
  bool in_sync_view(Id user, const ItemRow& item);
  std::string sync_state_of_parent(Id user, Id folder);  // the root counts as synced
  void check_preconditions(Id user, const SyncPreconditions& pre, std::optional<Id> target, std::optional<Id> parent,
                           std::optional<Id> destination);

  void check_name(const std::string& name);
  void check_name_free(Id user, Id parent, const std::string& name, std::optional<Id> except);
  bool is_in_subtree(Id candidate, Id root);
  void check_if_match(const ItemRow& item, const std::optional<std::string>& if_match);

  json mini_user(Id user);
  json mini_folder(Id user, Id folder);
  json path_collection(Id user, const ItemRow& item);
  json lock_json(const ItemRow& item);
  json shared_link_json(const ItemRow& item);
  json render_item(Id user, const ItemRow& item, const FieldSet& fields);
  json root_folder_json(Id user, const FieldSet& fields);
  void gather_listing(Id user, Id folder, const std::string& inherited_state, json& out, bool& has_synced);

  // Checks (and registers) the device unless `check_device` is false (tokens issued by control).
  TokenGrant issue_pair(Id user, const std::string& client_id, const DeviceInfo& device, bool check_device = true);

  ItemRow store_upload(Id actor, ItemRow item, const UploadRequest& upload);
  void check_upload_limits(Id actor, Id owner, std::int64_t size, std::int64_t replaced_size);
  void trash_subtree(Id root, const std::string& when);

  // Events. Snapshot of who saw an item (and whether in their sync view) before a change.
  using Audience = std::map<Id, bool>;
  Audience snapshot(const ItemRow& item);
  void emit_item_event(const std::string& event_type, Id actor, const ItemRow& item, const Audience& before);
  void emit_collaboration_event(const std::string& event_type, Id actor, Id collaboration, const Audience& before);
  void append_event(Id user, bool in_sync, json entry);
  json event_envelope(const std::string& event_type, Id actor, json source);

  StateOptions options_;
  std::string base_url_;
  std::function<void(const std::vector<EventNotice>&)> listener_;
  std::vector<EventNotice> pending_notices_;
  bool integer_positions_ = false;

  mutable std::mutex mutex_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<ContentStore> contents_;  // guards itself
};

}  // namespace quarn::local_service
