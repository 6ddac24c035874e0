// The bodies of the API client's requests as typed structs: a field that is not there, or a value
// of the wrong type, is a compile error, and each struct serialises itself to the JSON the service
// expects.
//
//   FolderRequest{.name = "Photos", .parent_id = "0", .shared_link_access = "open"}.to_json()
//   // {"name":"Photos","parent":{"id":"0"},"shared_link":{"access":"open"}}
//
// The item form (folders, file information, preflights): `parent_id` becomes "parent": {"id"},
// the shared-link keys gather in "shared_link" ("access", "unshared_at" as ISO 8601 text or null,
// "permissions": {"download", "preview"}), `shared_link` and `lock` are copied as given (empty or
// null included), and every other key only when its value is not empty, zero or false.
//
// Value types; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_utils/byte_stream.h"

namespace quarn {

// A shared link's expiry: a time, or null to remove it.
using UnsharedAt = std::variant<std::nullptr_t, std::chrono::system_clock::time_point>;

struct FolderRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<nlohmann::json> shared_link_access;
  std::optional<UnsharedAt> unshared_at;
  std::optional<nlohmann::json> shared_link;
  std::optional<bool> shared_link_downloadable;
  std::optional<bool> shared_link_previewable;
  std::optional<std::string> marked_for_sync;
  std::optional<nlohmann::json> sync_state;

  nlohmann::json to_json() const;
};

struct FileInfoRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::string> description;
  std::optional<nlohmann::json> shared_link_access;
  std::optional<UnsharedAt> unshared_at;
  std::optional<nlohmann::json> shared_link;
  std::optional<bool> shared_link_downloadable;
  std::optional<bool> shared_link_previewable;
  std::optional<nlohmann::json> lock;

  nlohmann::json to_json() const;
};

struct FilePreflightRequest {
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
  std::optional<std::string> unreachable_hosts;

  nlohmann::json to_json() const;
};

struct CollabRequest {
  std::string folder_id;
  std::string accessible_by;  // a login
  std::string role;

  nlohmann::json to_json() const;
};

struct UserRequest {
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<nlohmann::json> language;
  std::optional<bool> is_sync_enabled;
  std::optional<std::string> job_title;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::int64_t> space_amount;
  std::optional<nlohmann::json> tracking_codes;
  std::optional<bool> see_managed_users;
  std::optional<std::string> status;
  std::optional<bool> is_exempt_from_device_limits;
  std::optional<bool> is_exempt_from_login_verification;

  nlohmann::json to_json() const;  // the keys that are set
};

// The content of an upload: a stream read from its position to its end, its SHA-1 (lower-case
// hexadecimal; none: computed from the stream, which must then seek back), and its length when
// the stream is not a file.
struct UploadContent {
  std::shared_ptr<ReadableStream> stream;
  std::optional<std::string> sha1;
  std::optional<std::uint64_t> length;
};

struct FileContentRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  UploadContent content_stream;
  std::optional<double> content_created_at;   // seconds since the epoch
  std::optional<double> content_modified_at;  // seconds since the epoch
  std::optional<bool> is_package;

  // The "metadata" part: "parent": {"id"}, "name", "is_package", "content_created_at" and
  // "content_modified_at", each when set.
  nlohmann::json metadata() const;
};

// Seconds since the epoch as "%Y-%m-%dT%H:%M:%S+00:00" (UTC), or "non-formatted-time-string" for a
// value that is no time.
std::string upload_time_text(double seconds_since_epoch);

}  // namespace quarn
