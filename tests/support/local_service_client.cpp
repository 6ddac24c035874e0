/*
 * Sends HTTPS requests through one libcurl easy handle and gathers each answer into an HttpsReply,
 * with helpers that build upload and form bodies and read a URL's query. A request clears the
 * handle's options, sets them afresh and performs the transfer, during which libcurl hands the
 * answer piece by piece to two callbacks that fill the reply. The handle, the CA text and the
 * bearer token last from one request to the next; the reply belongs to the caller.
 */
#include "support/local_service_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace quarn::test_support {
namespace {

// May run several times for one answer, so it appends. Returning anything but the full byte count
// would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl passes one complete header line per call. The blank line that ends a header block has no
// colon and is dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<HttpsReply*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    reply->headers.clear();  // a new status line (after 100 Continue or a redirect)
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Works byte by byte: a space becomes "%20" and "/" (0x2F) becomes "%2F". The unsigned type keeps
// bytes from 0x80 up valid for isalnum and as indexes into kHex.
std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Names compare without regard to case; when a header is repeated, the first one received wins.
std::optional<std::string> HttpsReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

HttpsClient::HttpsClient(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {
  static std::once_flag once;
  // libcurl's global setup runs once per process and before the first handle is made; clients
  // constructed at the same time on other threads wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("curl_easy_init failed");
}

HttpsClient::~HttpsClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The open connection lives in the handle's own cache, so replacing the handle closes it. The CA
// and the bearer token stay.
void HttpsClient::reset_connection() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = curl_easy_init();
}

HttpsReply HttpsClient::request(const std::string& method, const std::string& url, const std::string& body,
                                const Headers& headers, std::chrono::milliseconds timeout) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the options of the previous request, such as NOBODY after a HEAD, but keeps the live
  // connection for reuse.
  curl_easy_reset(curl);
  HttpsReply reply;
  curl_blob ca{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // The minimum and the maximum version share this one option, so both are combined in a single
  // value.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // With HEAD only as a custom method name, libcurl would still wait for the body that
  // Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl doesn't copy the body, which must stay alive until the transfer ends. The explicit
  // size lets it hold zero bytes, and an empty POST or PUT still goes out as a request with a body
  // of length 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  bool has_auth = false, has_expect = false, has_type = false;
  for (const auto& [k, v] : headers) {
    has_auth = has_auth || same_name(k, "Authorization");
    has_expect = has_expect || same_name(k, "Expect");
    has_type = has_type || same_name(k, "Content-Type");
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  if (!has_auth && !bearer_.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + bearer_).c_str());
  // A name with nothing after the colon tells libcurl to leave out the header it would add by
  // itself; for Content-Type that is the form type that POSTFIELDS implies.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  // An answer can break off after its status line, for instance on a timeout, so a reply may carry
  // both an error and a nonzero status.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    return reply;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Contents go in unescaped, so the boundary must not occur in them. For boundary "X" each part
// opens with "--X" and the body closes with "--X--".
std::string multipart_upload_body(const std::string& boundary, const nlohmann::json& metadata,
                                  const std::string& content, const std::string& content_type) {
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"metadata\"\r\n" +
         "Content-Type: application/json\r\n\r\n" + metadata.dump() + "\r\n" + "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"file\"; filename=\"unused\"\r\n" + "Content-Type: " + content_type +
         "\r\n\r\n" + content + "\r\n" + "--" + boundary + "--\r\n";
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least "=", so an empty string here means the first pair, even if its key
    // and value are empty.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

// The first matching key wins, compared as it stands in the URL, without decoding. A key without
// "=" gives an empty string, not nullopt. For "b" in "a=1&b=2", the first pass reads 0 to 3, the
// second 4 to 7.
std::optional<std::string> url_query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = url.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
      int length = 0;
      char* decoded = curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &length);
      // Uses the decoded length because a value may contain "%00", which would cut a C string
      // short.
      std::string out(decoded, static_cast<std::size_t>(length));
      curl_free(decoded);
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quarn::test_support
