// The values the loopback service's state speaks in: its errors, its rows and options, the
// requests and grants that pass between the endpoints and the stores. Values only; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/content_store.h"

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

// How the full listing (folders/0/items?view=subfolder_sync_forked_tree) is paged. The first
// request takes a snapshot of the whole listing; its pages are served from that snapshot by the
// opaque "marker" each page names as "next_marker", and the last page says "complete": true.
struct ListingOptions {
  std::size_t page_size = 0;  // items per page; 0: the whole listing in one page
  // After this many pages a page is answered with neither "next_marker" nor "complete": a listing
  // the service cut short (none: never).
  std::optional<int> stop_after_pages;
};

struct Release {
  std::string version_name;
  std::string platform;  // "win64", "win32", "osx", "linux64", ...
  std::string download_url;
  std::optional<std::string> checksum;
  json custom_metadata = json::object();
};

}  // namespace quarn::local_service
