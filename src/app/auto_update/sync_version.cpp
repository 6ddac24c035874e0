/*
 * Turns one JSON release entry into a SyncVersion, or throws SyncVersionError before a partly
 * filled value can reach the caller. from_entry reads each text field through optional_text, which
 * treats absent and null alike, and then checks its form: dotted numbers for the version, an
 * allow-list for the extension, a fixed count of hex digits for checksum and signature. Those
 * first two checks matter later, because file_name() joins the version name and the extension
 * without looking at them again.
 */
#include "app/auto_update/sync_version.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "os/text.h"

namespace quarn {
namespace {

// The package kinds the updater unpacks.
constexpr std::array<std::string_view, 1> kAllowedExtensions = {".zip"};

// The length counts hex digits, not bytes: a 20-byte SHA-1 needs 40 and a 64-byte Ed25519
// signature 128. The cast matters because isxdigit is undefined for negative char values.
bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  // Null counts as absent, so {"checksum": null} gives none, while {"checksum": 5} throws below.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw SyncVersionError(fmt::format("The release's \"{}\" is not a text", key));
  return it->get<std::string>();
}

// The text from the last dot of the address's last path component (query and fragment left out).
std::string extension_of(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  return dot == std::string::npos ? std::string() : os::ascii_lower(last.substr(dot));
}

}  // namespace

bool is_dotted_version_number(std::string_view text) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part refuses "", ".1", "1..2" and "1."; nine digits keep each number at or below
    // 999999999, which fits 32 bits.
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (++parts > 6) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the text's size; substr allows that and yields the empty
    // part refused above.
    start = dot + 1;
  }
}

SyncVersion SyncVersion::from_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) throw SyncVersionError("The release is not a JSON object");
  SyncVersion version;
  const auto number = optional_text(entry, ApiFields::VERSION_NAME);
  if (!number) throw SyncVersionError("The release has no version_name");
  if (!is_dotted_version_number(*number)) {
    // Dumping the value as JSON quotes it and escapes control characters, so an odd version stays
    // on one line of the message.
    throw SyncVersionError(fmt::format("The release's version {} is not dotted numbers", nlohmann::json(*number).dump()));
  }
  version.version_number = *number;
  version.version_name =
      fmt::format("{} - {}", Configuration::get_shared_instance().get_string("client.app_name"), *number);
  const auto url = optional_text(entry, ApiFields::DOWNLOAD_URL);
  if (!url || url->empty()) throw SyncVersionError("The release has no download_url");
  version.download_url = *url;
  version.extension = extension_of(*url);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), version.extension) == kAllowedExtensions.end()) {
    throw SyncVersionError(fmt::format("The release's package kind {} is not one this client installs",
                                       nlohmann::json(version.extension).dump()));
  }
  if (auto checksum = optional_text(entry, ApiFields::CHECKSUM)) {
    if (!is_hex(*checksum, 40)) throw SyncVersionError("The release's checksum is not a SHA-1 in hex");
    version.checksum = os::ascii_lower(*checksum);
  }
  const auto metadata = entry.find(ApiFields::CUSTOM_METADATA);
  // Metadata that is absent or not an object just leaves the signature unset; a signature that is
  // present but malformed throws.
  if (metadata != entry.end() && metadata->is_object()) {
    if (auto signature = optional_text(*metadata, ApiFields::SIGNATURE)) {
      if (!is_hex(*signature, 128)) throw SyncVersionError("The release's signature is not an Ed25519 signature in hex");
      version.signature = os::ascii_lower(*signature);
    }
  }
  return version;
}

std::string SyncVersion::to_string() const {
  return fmt::format("SyncVersion ({}, {})", version_number, download_url);
}

}  // namespace quarn
