// The program's HTTPS session over libcurl: HTTPS only (a "http://" URL, or a redirect to one, is
// refused before any connection with BlockedProtocolError), TLS 1.2, the program's CA file as the
// only trust when that file exists, a pool of kept-alive connections shared by every thread of the
// session, inactivity timeouts, streamed request bodies and pull-style streamed response bodies.
//
//   QuarnSession session;                         // CA file and pool size from the configuration
//   HttpResponse r = session.request({.method = "GET", .url = url, .headers = {{"Authorization", a}}});
//   r.status, r.header("Content-Type"), r.body, r.source_port, r.ssl_cipher
//
//   auto download = session.request({.method = "GET", .url = url, .stream = true});
//   while (auto n = download.raw->read(buffer)) if (*n == 0) break; else ...;   // pulls as it reads
//
// A timeout is an inactivity timeout: connecting, and then any stretch without a byte moving, may
// last at most that long; a long transfer that keeps moving never times out. A request is stopped
// from another thread through its stop token: the transfer ends within milliseconds with
// HttpRequestAborted.
//
// Threads: any thread may send at any time; each transfer runs on the calling thread. Connections,
// TLS sessions and DNS answers are shared between transfers through one share handle whose locks
// guard them; each transfer takes a handle pair (easy + multi) from the session's free list
// (guarded by its mutex) and gives it back when its answer is read or closed. A streamed body keeps
// the session's internals alive until it is closed, and is read by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_utils/byte_stream.h"
#include "util/content_stream.h"
#include "util/network/http_errors.h"

namespace quarn {

namespace network_detail {
struct SessionCore;
struct Transfer;
}  // namespace network_detail

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (without regard to case), or no value.
std::optional<std::string> find_http_header(const HttpHeaders& headers, std::string_view name);
// Removes every header of that name; returns how many were removed.
std::size_t remove_http_header(HttpHeaders& headers, std::string_view name);

struct SslCipher {
  std::string name;      // "ECDHE-ECDSA-AES128-GCM-SHA256"
  std::string protocol;  // "TLSv1.2"
  int secret_bits = 0;
  friend bool operator==(const SslCipher&, const SslCipher&) = default;
};

// The connection that carried an answer: its local port and its TLS cipher.
struct ConnectionMetadata {
  std::optional<int> source_port;
  std::optional<SslCipher> ssl_cipher;
};

struct SessionRequest {
  std::string method = "GET";  // upper or lower case
  std::string url;
  std::vector<std::pair<std::string, std::string>> params;  // added to the query, percent-encoded
  HttpHeaders headers;
  // The body: none, a text, or a stream read to `body_length` bytes (which becomes the
  // Content-Length; a given Content-Length header is replaced by it). The stream must outlive the
  // call.
  std::optional<std::string> body_text;
  ReadableStream* body_stream = nullptr;
  std::uint64_t body_length = 0;
  // The inactivity timeout (connect, then any stretch without data); none: the process's default
  // socket timeout (os/socket_timeout.h) when one is set, else 180 s.
  std::optional<std::chrono::seconds> timeout;
  bool allow_redirects = true;
  bool stream = false;  // return once the head is in; the body is pulled through `raw`
  // "" = a direct connection. Else "http(s)://[user:password@]host[:port]": a plain HTTP proxy
  // reached over TCP, whatever the scheme, through which the request opens a CONNECT tunnel (with
  // the URL's basic credentials, if any). When the proxy answers 407 asking for NTLM, the tunnel
  // is opened again with the NTLM handshake and the configured account, and later tunnels through
  // that proxy start with it. A refused tunnel raises HttpProxyError naming the proxy's answer.
  std::string proxy;
  std::stop_token stop;  // stops the transfer from another thread
  // Called before each send of the request by the network layer, so that a retried request sends
  // its whole body again.
  std::function<void()> rewind_body;
};

// A streamed answer body: read() pulls the transfer forward as far as needed (at most about 1 MiB
// is buffered). Reads to the end give the connection back to the pool; close() before the end
// drops the connection. A failure of the transfer surfaces as an HttpRequestError from read().
class StreamedResponseBody final : public HTTPResponseBody {
 public:
  StreamedResponseBody(std::shared_ptr<network_detail::SessionCore> core, network_detail::Transfer* transfer);
  ~StreamedResponseBody() override;
  StreamedResponseBody(const StreamedResponseBody&) = delete;
  StreamedResponseBody& operator=(const StreamedResponseBody&) = delete;

  std::optional<std::size_t> read(std::span<char> buffer) override;
  void close() override;

 private:
  std::shared_ptr<network_detail::SessionCore> core_;
  network_detail::Transfer* transfer_;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // the whole body, unless streamed
  std::shared_ptr<StreamedResponseBody> raw;  // the streamed body (request.stream)
  std::string url;   // the final URL, after redirects
  std::optional<int> source_port;
  std::optional<SslCipher> ssl_cipher;
  ConnectionMetadata connection_metadata;

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
  // The body parsed as JSON; throws nlohmann::json::parse_error.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// The environment variable that names the HTTP client's CA bundle. The configured session trusts
// the bundle it names whenever the application's own CA file is not in force.
inline constexpr const char* kCABundleVariable = "CURL_CA_BUNDLE";

struct QuarnSessionOptions {
  // The only trust bundle when it names an existing file; otherwise libcurl's default trust.
  std::optional<std::filesystem::path> ca_file;
  // Connections kept alive for reuse.
  long pool_size = 38;
};

class QuarnSession {
 public:
  // From the configuration: with `system_configured_ca_certs` the application's "cacert.pem"
  // (in its short form) is the CA file; when that is off or the file does not exist, the bundle
  // that CURL_CA_BUNDLE names (if set) is; the pool holds 2 × upload threads + 2 × download
  // threads + 8 connections.
  QuarnSession();
  explicit QuarnSession(QuarnSessionOptions options);
  ~QuarnSession();
  QuarnSession(const QuarnSession&) = delete;
  QuarnSession& operator=(const QuarnSession&) = delete;

  // Sends the request and returns the answer (any status). Throws BlockedProtocolError for a
  // plain-HTTP URL before anything is sent, and the other HttpRequestError kinds on failure.
  HttpResponse request(const SessionRequest& request);

  const QuarnSessionOptions& options() const { return options_; }
  // Whether the CA file is in force (it exists).
  bool pins_ca_file() const;

  static QuarnSessionOptions options_from_configuration();

 private:
  QuarnSessionOptions options_;
  std::shared_ptr<network_detail::SessionCore> core_;
};

}  // namespace quarn
