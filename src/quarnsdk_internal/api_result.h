// The answer of one API call as the API client hands it over: whether it succeeded, its parsed
// body (or raw text), its status, headers and parsed "Link" header, the access token the call was
// sent with, and the connection that carried it. A download keeps its body as a stream.
//
// Success: a status in 200..399 other than 202, and a usable answer: a download's stream; an empty
// body when no JSON is required; otherwise a body that parses as JSON (a 2xx or 3xx body that does
// not parse where JSON is required makes the result unsuccessful, its content the raw text). An
// unsuccessful status keeps the body parsed when its media type is JSON and it parses, else the raw
// text.
//
// Read-only once made (no member changes it); any thread may read it. The stream of a download is
// read by one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/network/quarn_session.h"

namespace quarn {

// The "Link" header as a map from each link's "rel" (or its URL when it has none) to its
// parameters, "url" included: {"next": {"url": "https://...", "rel": "next"}}. Empty without one.
nlohmann::json parse_link_header(std::string_view value);

class APIResult {
 public:
  APIResult(HttpResponse response, std::string access_token_used, bool requires_json_response = true,
            bool is_download_call = false);

  bool successful() const { return successful_; }
  bool is_successful() const { return successful_; }
  // The parsed body, the raw text (a JSON text value) when it is not JSON, or an empty map.
  const nlohmann::json& as_dictionary() const { return content_; }
  // The body of a download (none for other calls).
  std::shared_ptr<StreamedResponseBody> get_response_stream() const { return response_.raw; }
  // All bytes of the body; a download's stream is read to its end.
  std::string get_raw_data() const;

  const HttpHeaders& headers() const { return response_.headers; }
  std::optional<std::string> header(std::string_view name) const { return response_.header(name); }
  const nlohmann::json& links() const { return links_; }
  long get_status_code() const { return response_.status; }
  const std::string& get_access_token_used() const { return access_token_used_; }
  const std::optional<int>& source_port() const { return response_.source_port; }
  const std::optional<SslCipher>& ssl_cipher() const { return response_.ssl_cipher; }

 private:
  HttpResponse response_;
  std::string access_token_used_;
  nlohmann::json content_ = nlohmann::json::object();
  nlohmann::json links_ = nlohmann::json::object();
  bool successful_ = false;
};

}  // namespace quarn
