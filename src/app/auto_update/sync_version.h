// One release the service offers the client (an entry of "apps/me/versions", or the local release
// source's JSON payload), read and checked before any of it names a file.
//
//   SyncVersion version = SyncVersion::from_entry(answer["entries"][0]);   // throws SyncVersionError
//   std::string package = updater_folder / version.file_name();
//
// The version number becomes part of a file name, so it must be dotted decimal numbers; the
// package's extension comes from an allow-list (".zip"), whatever the address's last component
// says; the checksum is the SHA-1 of the package in hex and the signature the package's Ed25519
// signature in hex (custom_metadata "signature"), both optional here and required by the
// verification.
//
// A plain value type; any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn {

class SyncVersionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The fields of a release entry.
struct ApiFields {
  static constexpr std::string_view VERSION_NAME = "version_name";
  static constexpr std::string_view DOWNLOAD_URL = "download_url";
  static constexpr std::string_view CHECKSUM = "checksum";
  static constexpr std::string_view CUSTOM_METADATA = "custom_metadata";
  static constexpr std::string_view SIGNATURE = "signature";
};

// Whether `text` is a version number a file may be named after: one to six dotted decimal numbers
// of at most nine digits each ("4.1.8200").
bool is_dotted_version_number(std::string_view text);

struct SyncVersion {
  std::string version_number;  // "4.1.8200"
  std::string version_name;    // "Quarn Sync - 4.1.8200" (client.app_name and the number)
  std::string download_url;    // an https address, or a local path (local release source)
  std::optional<std::string> checksum;   // SHA-1, lower-case hex
  std::optional<std::string> signature;  // Ed25519 signature, lower-case hex
  std::string extension;       // ".zip"

  // Throws SyncVersionError for a missing or malformed field, a version that is not dotted numbers
  // or a package kind outside the allow-list.
  static SyncVersion from_entry(const nlohmann::json& entry);

  // The package's name in the update folder: the version name and the extension.
  std::string file_name() const { return version_name + extension; }
  // "SyncVersion (4.1.8200, https://...)".
  std::string to_string() const;
};

}  // namespace quarn
