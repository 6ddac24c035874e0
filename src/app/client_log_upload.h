// Uploading a client's log archive to a folder of the service, so that support finds it without
// the file name telling who sent it: the archive is named after a SHA-256 of the user's identity
// and the local time, uploaded into the folder, and followed by a JSON description of the upload
// ("<hashed name>.json.txt"). Also picks this client's block out of the service's client-settings
// document.
//
//   ClientLogMetadata metadata(login, user_id, "zip");
//   ClientLogUploader uploader(client.folder(folder_id), metadata, nullptr, archive_sys_path);
//   ClientLogUploadResults results = uploader();   // UploadError when the archive did not go
//
// Names: every file name here is one valid path component (a '/' or a control character of a login
// becomes '_', and a name is kept within 255 bytes), so that text the service gave us never
// becomes a path of its own. The hashed names are what leave the client; the unhashed ones name
// the local archive and appear only inside the uploaded description.
//
// Values and an uploader used by one thread at a time; the folder's session does the sending.
#pragma once

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop_utils/byte_stream.h"
#include "quarnsdk/objects.h"

namespace quarn {

// What the upload of a log archive or of its description failed on: the network, HTTP or SDK
// failure it wraps is its cause.
class UploadError : public std::runtime_error {
 public:
  UploadError(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

class ClientLogMetadata {
 public:
  // `login_email` and `user_id` are stored stripped of surrounding blanks and in lower case; empty
  // ones count as unknown. `log_file_extension` loses leading blanks and dots. `current_time` is a
  // local time; none: now.
  ClientLogMetadata(std::optional<std::string> login_email, std::optional<std::string> user_id,
                    std::string log_file_extension, std::optional<std::tm> current_time = std::nullopt);

  const std::optional<std::string>& login_email() const { return login_email_; }
  const std::optional<std::string>& user_id() const { return user_id_; }
  const std::string& log_file_extension() const { return log_file_extension_; }
  // "%Y-%m-%d_%Hh_%Mm_%Ss", for example 2024-03-05_14h_07m_09s.
  const std::string& current_time() const { return current_time_; }

  // login "-" user id, each "None" when unknown.
  std::string user_info() const;
  // The lower-case hexadecimal SHA-256 of user_info; "None-None" stays as it is.
  std::string hashed_user_info() const;
  std::string file_name_unhashed_without_extension() const;
  std::string file_name_unhashed_with_extension() const;
  std::string file_name_hashed_without_extension() const;
  std::string file_name_hashed_with_extension() const;
  // The name the archive is uploaded under.
  std::string log_file_name() const { return file_name_hashed_with_extension(); }
  // The name the description is uploaded under.
  std::string json_file_name() const;

  // Every text value by its name (an unknown login or user id left out).
  nlohmann::json to_json() const;

 private:
  std::optional<std::string> login_email_;
  std::optional<std::string> user_id_;
  std::string log_file_extension_;
  std::string current_time_;
};

struct ClientLogUploadResults {
  quarnsdk::File logs_upload_result;
  // The description's file, or what its upload failed with.
  std::variant<quarnsdk::File, UploadError> metadata_upload_result;
};

// A copy of "client_settings_v1"."default" with the members of "client_settings_v1".<client_id>
// (when there is such a block) put over it. ValueError when the document lacks either level.
nlohmann::json get_client_settings_v1_for_service(const nlohmann::json& all_settings, const std::string& client_id);

class ClientLogUploader {
 public:
  // Exactly one of the stream and the path: TypeError "Expected exactly one of
  // log_file_content_stream, log_file_sys_path" otherwise.
  ClientLogUploader(quarnsdk::Folder folder, ClientLogMetadata metadata,
                    std::shared_ptr<ReadableStream> log_file_content_stream,
                    std::optional<std::string> log_file_sys_path);

  // The archive, then its description. UploadError when the archive did not go; a failed
  // description is returned in the result instead.
  ClientLogUploadResults operator()();

  // Raises UploadError.
  quarnsdk::File upload_log_file();
  // Raises UploadError; TypeError when the answer is not a JSON object.
  quarnsdk::File upload_log_metadata_json_file(const quarnsdk::File& uploaded_log_file);
  quarnsdk::File upload_log_metadata_json_file(const nlohmann::json& uploaded_log_file_answer);

  // The description of an upload whose answer is `uploaded_log_file_answer`, as ASCII JSON.
  std::string metadata_json(const nlohmann::json& uploaded_log_file_answer) const;

 private:
  quarnsdk::Folder folder_;
  ClientLogMetadata metadata_;
  std::shared_ptr<ReadableStream> log_file_content_stream_;
  std::optional<std::string> log_file_sys_path_;
};

}  // namespace quarn
