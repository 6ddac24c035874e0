// For tests: a plain HTTPS client (libcurl) that talks to the loopback service the way any
// outside client would, trusting only the service's CA and speaking TLS 1.2 over one kept-alive
// connection. Shares no code with the program. One instance per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::test_support {

struct HttpsReply {
  long status = 0;  // 0 when no answer came (see error)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;  // libcurl's error text when the request failed

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class HttpsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit HttpsClient(std::string ca_pem);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends `body` with any method (OPTIONS and GET bodies included); "Expect: 100-continue" is
  // suppressed unless the caller sets an Expect header itself.
  HttpsReply request(const std::string& method, const std::string& url, const std::string& body = "",
                     const Headers& headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The bearer token added to every request that names none (empty: none).
  void set_bearer(std::string token) { bearer_ = std::move(token); }
  // Drops the kept-alive connection; the next request opens a new one.
  void reset_connection();

 private:
  std::string ca_pem_;
  std::string bearer_;
  void* curl_ = nullptr;
};

// A multipart/form-data upload body framed exactly as the client frames it: the "metadata" part,
// then the "file" part.
std::string multipart_upload_body(const std::string& boundary, const nlohmann::json& metadata,
                                  const std::string& content, const std::string& content_type = "text/plain");

// "a=1&b=2" with each value percent-encoded.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The value of `key` in the query of `url`, percent-decoded.
std::optional<std::string> url_query_value(const std::string& url, const std::string& key);

}  // namespace quarn::test_support
