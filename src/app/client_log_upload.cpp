/*
 * Names a client's log archive after the user's identity and a local time, sends it to a folder of
 * the service and then sends a JSON description of it. The metadata fixes identity and time once,
 * at construction, so both uploads carry the same pair. The archive goes first because the
 * description quotes members of the service's answer to it. A failed archive upload is thrown as
 * UploadError, while a failed description is returned beside the archive's result. A separate
 * function merges a client's settings block over the defaults.
 */
#include "app/client_log_upload.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/hex.h"
#include "desktop_utils/string_utils.h"

namespace quarn {
namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

// Absent and blank text both become nullopt, so later code has one test for unknown. Because the
// hash is taken from this form, " Ann " and "ann" give the same file name.
std::optional<std::string> normalised_identity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = ascii_lower(strip(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

// The buffer fits the largest EVP digest; size comes back as 32 for SHA-256, so to_hex gets just
// those bytes and yields 64 characters.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex({digest.data(), size});
}

// `text` as part of one file name: no '/', no NUL or other control character.
std::string as_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // char may be signed: without the cast, UTF-8 bytes from 0x80 up would count as below 0x20 and
    // turn into '_'.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  return out;
}

// "U-" + identity + "_" + time + suffix, the identity shortened (at a UTF-8 boundary) so that the
// whole name stays within the file-name limit.
std::string file_name(std::string identity, const std::string& time, const std::string& suffix) {
  identity = as_name_part(identity);
  // Two bytes for "U-" and one for "_". With a 22-byte time and ".zip" that makes 29, which leaves
  // 226 bytes for the identity.
  const std::size_t fixed = 2 + 1 + time.size() + suffix.size();
  if (fixed + identity.size() > kMaxFileNameBytes) {
    // While keep is above 0, identity[keep] is the first byte to be dropped. If it is a UTF-8
    // continuation byte (10xxxxxx), the cut would split a character, so it moves back to the lead
    // byte. Half a character would also make the dump in metadata_json throw, as the description
    // contains the unhashed names.
    std::size_t keep = kMaxFileNameBytes > fixed ? kMaxFileNameBytes - fixed : 0;
    while (keep > 0 && (static_cast<unsigned char>(identity[keep]) & 0xC0) == 0x80) --keep;
    identity.resize(keep);
  }
  return "U-" + identity + "_" + time + suffix;
}

std::string format_local_time(const std::tm& time) {
  std::array<char, 64> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d_%Hh_%Mm_%Ss", &time);
  return std::string(buffer.data(), n);
}

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// The failures an upload turns into UploadError: everything but the caller's own mistakes.
template <typename Operation>
quarnsdk::File as_upload(std::string_view what, Operation&& operation) {
  try {
    return operation();
  } catch (const std::logic_error&) {
    // This handler must stand before the one for std::exception, the base of std::logic_error, or
    // misuse would come out as an upload failure.
    throw;
  } catch (const std::exception& error) {
    throw UploadError(fmt::format("Uploading {} failed: {}", what, error.what()), std::current_exception());
  }
}

// A member the service left out shows as null in the description instead of vanishing, so its keys
// stay the same.
nlohmann::ordered_json member_or_null(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*found);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// ClientLogMetadata

ClientLogMetadata::ClientLogMetadata(std::optional<std::string> login_email, std::optional<std::string> user_id,
                                     std::string log_file_extension, std::optional<std::tm> current_time)
    : login_email_(normalised_identity(login_email)),
      user_id_(normalised_identity(user_id)),
      current_time_(format_local_time(current_time ? *current_time : local_now())) {
  // Leading blanks and dots go; the rest of the extension is kept as given.
  const std::size_t start = log_file_extension.find_first_not_of(" \t\n\v\f\r.");
  log_file_extension_ = start == std::string::npos ? std::string() : log_file_extension.substr(start);
}

std::string ClientLogMetadata::user_info() const {
  return login_email_.value_or("None") + "-" + user_id_.value_or("None");
}

std::string ClientLogMetadata::hashed_user_info() const {
  // With both parts unknown there is no identity to hide. One known part is enough for hashing:
  // "None-42" goes through SHA-256.
  const std::string info = user_info();
  return info == "None-None" ? info : sha256_hex(info);
}

std::string ClientLogMetadata::file_name_unhashed_without_extension() const {
  return file_name(user_info(), current_time_, "");
}

std::string ClientLogMetadata::file_name_unhashed_with_extension() const {
  return file_name(user_info(), current_time_, "." + log_file_extension_);
}

std::string ClientLogMetadata::file_name_hashed_without_extension() const {
  return file_name(hashed_user_info(), current_time_, "");
}

std::string ClientLogMetadata::file_name_hashed_with_extension() const {
  return file_name(hashed_user_info(), current_time_, "." + log_file_extension_);
}

std::string ClientLogMetadata::json_file_name() const { return file_name(hashed_user_info(), current_time_, ".json.txt"); }

nlohmann::json ClientLogMetadata::to_json() const {
  // Each inner list is a pair that starts with a string, which makes nlohmann build an object here
  // and not an array. The identity stands in it in clear text.
  nlohmann::json out = {{"log_file_extension", log_file_extension_},
                        {"current_time", current_time_},
                        {"user_info", user_info()},
                        {"hashed_user_info", hashed_user_info()},
                        {"file_name_unhashed_without_extension", file_name_unhashed_without_extension()},
                        {"file_name_unhashed_with_extension", file_name_unhashed_with_extension()},
                        {"file_name_hashed_without_extension", file_name_hashed_without_extension()},
                        {"file_name_hashed_with_extension", file_name_hashed_with_extension()},
                        {"log_file_name", log_file_name()},
                        {"json_file_name", json_file_name()}};
  if (login_email_) out["login_email"] = *login_email_;
  if (user_id_) out["user_id"] = *user_id_;
  return out;
}

// -------------------------------------------------------------------------------------------------
// Client settings

nlohmann::json get_client_settings_v1_for_service(const nlohmann::json& all_settings, const std::string& client_id) {
  // The const operator[] of nlohmann requires the key to exist, so contains has to be asked before
  // each level is indexed.
  if (!all_settings.is_object() || !all_settings.contains("client_settings_v1") ||
      !all_settings["client_settings_v1"].is_object()) {
    throw ValueError("The application settings have no \"client_settings_v1\" object");
  }
  const nlohmann::json& blocks = all_settings["client_settings_v1"];
  if (!blocks.contains("default") || !blocks["default"].is_object()) {
    throw ValueError("The client settings have no \"default\" object");
  }
  nlohmann::json settings = blocks["default"];
  const auto own = blocks.find(client_id);
  if (own != blocks.end() && own->is_object()) {
    // The merge is one level deep: default {"a":1,"b":{"x":1,"y":2}} with own {"b":{"x":5}} gives
    // {"a":1,"b":{"x":5}}, without y. A null in the client's block replaces the default value too.
    for (const auto& [key, value] : own->items()) settings[key] = value;
  }
  return settings;
}

// -------------------------------------------------------------------------------------------------
// ClientLogUploader

ClientLogUploader::ClientLogUploader(quarnsdk::Folder folder, ClientLogMetadata metadata,
                                     std::shared_ptr<ReadableStream> log_file_content_stream,
                                     std::optional<std::string> log_file_sys_path)
    : folder_(std::move(folder)),
      metadata_(std::move(metadata)),
      log_file_content_stream_(std::move(log_file_content_stream)),
      log_file_sys_path_(std::move(log_file_sys_path)) {
  // The two sides are equal when both sources are given or neither is. upload_log_file relies on
  // this when it dereferences the path for a null stream.
  if ((log_file_content_stream_ != nullptr) == log_file_sys_path_.has_value()) {
    throw TypeError("Expected exactly one of log_file_content_stream, log_file_sys_path");
  }
}

ClientLogUploadResults ClientLogUploader::operator()() {
  // Stands outside the try, so a failed archive leaves as UploadError and no description is sent.
  quarnsdk::File archive = upload_log_file();
  try {
    return ClientLogUploadResults{archive, upload_log_metadata_json_file(archive)};
  } catch (const UploadError& error) {
    // The archive is already uploaded here, so its result is kept. Other exception types, such as
    // the TypeError of metadata_json, still pass through.
    return ClientLogUploadResults{archive, error};
  }
}

quarnsdk::File ClientLogUploader::upload_log_file() {
  return as_upload("the log file", [&] {
    std::shared_ptr<ReadableStream> stream = log_file_content_stream_;
    std::shared_ptr<FileStream> opened;
    if (!stream) {
      // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in
      // earlier components are still followed. Opening inside the lambda lets as_upload wrap an
      // exception from it.
      opened = std::make_shared<FileStream>(*log_file_sys_path_, O_RDONLY | O_NOFOLLOW);
      stream = opened;
    }
    // Ours is closed whatever the upload did; a caller's stream is the caller's to close.
    struct CloseOnExit {
      // Refers to opened, which stays null when the caller supplied the stream; the destructor
      // then does nothing.
      std::shared_ptr<FileStream>& file;
      ~CloseOnExit() {
        if (file) file->close();
      }
    } close_on_exit{opened};
    return folder_.upload_stream(stream, metadata_.log_file_name());
  });
}

quarnsdk::File ClientLogUploader::upload_log_metadata_json_file(const quarnsdk::File& uploaded_log_file) {
  return upload_log_metadata_json_file(uploaded_log_file.response_object());
}

quarnsdk::File ClientLogUploader::upload_log_metadata_json_file(const nlohmann::json& uploaded_log_file_answer) {
  // Built before as_upload is entered, so a TypeError about the answer reaches the caller
  // unwrapped.
  const std::string description = metadata_json(uploaded_log_file_answer);
  return as_upload("the log description", [&] {
    auto stream = std::make_shared<MemoryReadStream>(description);
    return folder_.upload_stream(stream, metadata_.json_file_name());
  });
}

std::string ClientLogUploader::metadata_json(const nlohmann::json& uploaded_log_file_answer) const {
  if (!uploaded_log_file_answer.is_object()) {
    throw TypeError(fmt::format("quarn_log_file_response_json_object must be a dict, got '{}'",
                                uploaded_log_file_answer.type_name()));
  }
  nlohmann::ordered_json user;
  user["type"] = "user";
  // An unknown id or login is written as null here, whereas to_json leaves the key out.
  user["id"] = metadata_.user_id() ? nlohmann::ordered_json(*metadata_.user_id()) : nlohmann::ordered_json(nullptr);
  user["login"] =
      metadata_.login_email() ? nlohmann::ordered_json(*metadata_.login_email()) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json file;
  for (const char* name : {"type", "id", "name", "parent", "path_collection"}) {
    file[name] = member_or_null(uploaded_log_file_answer, name);
  }
  nlohmann::ordered_json description;
  description["user"] = std::move(user);
  description["client_log_metadata"] = metadata_.to_json();
  description["file"] = std::move(file);
  return description.dump(-1, ' ', /*ensure_ascii=*/true);
}

}  // namespace quarn
