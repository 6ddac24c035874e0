/*
 * Sends HTTPS requests through libcurl and gives back the answer whole or as a stream. `request`
 * takes an idle transfer from the shared core, sets it up afresh, drives it on the calling thread
 * until the body is complete or, for a stream, has begun, and turns a failed result into a typed
 * exception. While it runs, libcurl's callbacks fill the transfer's status, headers and buffer. A
 * proxy that refuses the tunnel can cause another pass with a different handler, which the core
 * remembers. A streamed body keeps its transfer and the core until it is closed.
 */
#include "util/network/quarn_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "os/socket_timeout.h"
#include "os/text.h"
#include "platform/file_manager/file_manager.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "platform/proxy_auth/ntlm_proxy_auth.h"
#include "platform/proxy_settings_cache/proxy_url.h"

namespace quarn {
namespace {

constexpr std::size_t kStreamBufferLimit = 1u << 20;  // bytes buffered ahead of a streamed reader
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 1 << 20;  // libcurl reads request bodies in 1 MiB blocks
// The longest sleep between two looks at the transfer; a stop request wakes the poll sooner.
constexpr int kPollMilliseconds = 1000;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && os::equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Every socket libcurl opens for a transfer gets the process's default socket timeout.
int on_socket_opened(void*, curl_socket_t socket_fd, curlsocktype purpose) {
  // A refused timeout is only logged and the transfer goes on, still bounded by the connect and
  // low-speed limits set in start_transfer.
  if (purpose == CURLSOCKTYPE_IPCXN && !os::apply_default_socket_timeout(socket_fd)) {
    QLOG_DEBUG("A socket refused the default timeout (errno {})", errno);
  }
  return CURL_SOCKOPT_OK;
}

// The inactivity bound of a request: its own, else the process's default socket timeout, else
// the fallback of a request that names none.
long inactivity_seconds(const SessionRequest& request) {
  // Neither branch below yields less than 1, because libcurl reads 0 as its own default for the
  // connect timeout and as no limit for the low-speed time. A process default of 300 ms is rounded
  // up to 1 s.
  constexpr std::chrono::seconds kFallback{180};
  if (request.timeout) return std::max<long>(1, static_cast<long>(request.timeout->count()));
  if (const auto fallback = os::default_socket_timeout()) {
    return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*fallback).count()));
  }
  return static_cast<long>(kFallback.count());
}

// The flag lets sessions be built on several threads at once while libcurl's global set-up still
// runs a single time, before the first handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A text body as a stream for the read callback.
class TextStream final : public ReadableStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  // Once the text is used up this returns 0, which libcurl takes as the end of the body. With 10
  // bytes left and a buffer of 4, the calls give 4, 4, 2 and then 0.
  std::optional<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The first match wins, so later values of a repeated header are not seen.
std::optional<std::string> find_http_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (os::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// Drops repeated headers of that name as well and returns how many went; 0 means there was none.
std::size_t remove_http_header(HttpHeaders& headers, std::string_view name) {
  const auto before = headers.size();
  std::erase_if(headers, [&](const auto& h) { return os::equal_ignoring_ascii_case(h.first, name); });
  return before - headers.size();
}

namespace network_detail {

// One transfer's handles and state. Owned by the session core's free list between transfers; a
// transfer in flight belongs to the thread that runs it (and, for a streamed body, to that body).
struct Transfer {
  CURL* easy = nullptr;
  // Drives just this transfer's easy handle, which lets the loop stop for a paused stream and be
  // woken by a stop request.
  CURLM* multi = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};

  // Per request.
  std::string url;  // sanitised, for messages
  // libcurl keeps a pointer to this list, not a copy, so it must live as long as the transfer
  // runs.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::optional<TextStream> text_body;
  bool follow = true;
  bool streaming = false;
  // Not owned: points at text_body or at the caller's stream, which must outlive the sending.
  ReadableStream* upload = nullptr;
  std::exception_ptr upload_error;
  // Set by the stop callback, possibly on another thread, hence atomic.
  std::atomic<bool> aborted{false};
  std::optional<std::stop_callback<std::function<void()>>> stop_callback;

  // Through a proxy: the answers to CONNECT of the connection being opened, and whether the request
  // itself has gone out (after that, answers are the target's).
  struct ConnectAnswer {
    long status = 0;
    std::string reason;
    std::string proxy_authenticate;
  };
  bool proxied = false;
  bool request_sent = false;
  std::vector<ConnectAnswer> connect_answers;

  long status = 0;
  HttpHeaders headers;
  bool has_location = false;
  // Set at the blank line that ends the final answer's headers, not at that of a 1xx or of a
  // redirect being followed.
  bool head_done = false;
  ConnectionMetadata metadata;

  std::string received;
  // Where the bytes not yet handed to the reader begin in `received`; stays 0 unless the body is
  // streamed.
  std::size_t received_offset = 0;
  bool paused = false;
  bool done = false;
  bool attached = false;  // in the multi handle
  CURLcode result = CURLE_OK;

  // The destructor does not run for an object whose constructor throws, so whichever handle was
  // made is freed by hand.
  Transfer() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      throw HttpRequestError("libcurl could not make a transfer handle");
    }
  }
  ~Transfer() {
    detach();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The callback goes first: destroying it waits for a call running on another thread, so
  // afterwards no stop request can touch this transfer. Calling this again does nothing.
  void detach() {
    stop_callback.reset();
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  // Leaves the stop callback and `attached` alone, so the transfer must be detached before this
  // runs.
  void reset_state() {
    error.fill('\0');
    header_list.reset();
    text_body.reset();
    upload = nullptr;
    upload_error = nullptr;
    aborted = false;
    proxied = false;
    request_sent = false;
    connect_answers.clear();
    status = 0;
    headers.clear();
    has_location = false;
    head_done = false;
    metadata = {};
    received.clear();
    received_offset = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
  }

  std::size_t buffered() const { return received.size() - received_offset; }

  // Runs the transfer until `ready` holds or it ends (or is aborted).
  template <typename Ready>
  void run_until(Ready ready) {
    // `ready` is asked before anything is driven, so a condition that already holds returns
    // without touching the socket.
    while (!done && !ready()) {
      // Looked at before the first perform too, so a request whose token was stopped beforehand
      // sends nothing.
      if (aborted) {
        result = CURLE_ABORTED_BY_CALLBACK;
        done = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        // A multi-handle error brings no result for the transfer itself, so a general code stands
        // in, which raise_failure turns into a plain HttpRequestError.
        result = CURLE_FAILED_INIT;
        done = true;
        break;
      }
      int queued = 0;
      // The result is copied out here because the message does not survive the removal of the easy
      // handle, which detach does after the loop.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || ready()) break;
      // A paused transfer waits for its reader, not for the socket.
      if (paused) break;
      curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
    // Bytes still buffered stay readable after this, and a later stop request no longer reaches
    // the finished transfer.
    if (done) detach();
  }

  [[noreturn]] void raise_failure() const {
    // The upload stream's own exception comes first, since libcurl reports it as an aborted
    // callback and the caller would otherwise see a stop nobody asked for.
    if (upload_error) std::rethrow_exception(upload_error);
    // The buffer holds a more exact text than the code's standard one, but libcurl may leave it
    // empty.
    const std::string detail = error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(result));
    const std::string message = fmt::format("{} ({})", detail, url);
    switch (result) {
      // A redirect to a scheme other than https ends here as well, and the message names the URL
      // first asked for.
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw BlockedProtocolError(url);
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw HttpProxyError(message);
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpTimeout(message);
      case CURLE_PARTIAL_FILE:
        throw HttpChunkedEncodingError("Connection broken: " + message);
      case CURLE_ABORTED_BY_CALLBACK:
        throw HttpRequestAborted("The request was stopped: " + url);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_INITFAILED:
        throw HttpSSLError(message);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        if (result == CURLE_COULDNT_CONNECT && error[0] && std::strstr(error.data(), "proxy")) {
          throw HttpProxyError(message);
        }
        throw HttpConnectionError(message);
      default:
        throw HttpRequestError(message);
    }
  }

  // ---- libcurl callbacks (on the transfer's thread, inside curl_multi_perform)

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // libcurl passes the proxy's answer to CONNECT through this same callback. Until on_prereq
    // marks the request as sent, lines belong to the proxy and must not become the target's status
    // or headers.
    if (self->proxied && !self->request_sent) {
      self->on_connect_header(line);
      return n;
    }
    if (starts_with_nocase(line, "HTTP/")) {  // a new answer (after a redirect or a 100)
      self->headers.clear();
      self->has_location = false;
      const auto space = line.find(' ');
      // Takes the three characters after the first space, so "HTTP/1.1 302 Found" and "HTTP/2 302"
      // both give 302; a line without a space gives 0.
      self->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return n;
    }
    if (line.empty()) {
      // With `follow` off a 302 is a final answer like any other, and so is a 304 or a 302 without
      // Location. A 1xx stays below 200 and leaves the head open for the real answer.
      const bool redirect = self->follow && self->has_location &&
                            (self->status == 301 || self->status == 302 || self->status == 303 ||
                             self->status == 307 || self->status == 308);
      if (self->status >= 200 && !redirect) {
        self->head_done = true;
        self->capture_metadata();
      }
      if (redirect && self->proxied) {  // the next hop may open a tunnel of its own
        // Otherwise the CONNECT answer of the next host would be taken for the target's. on_prereq
        // sets the flag again before that hop's request.
        self->request_sent = false;
        self->connect_answers.clear();
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (os::equal_ignoring_ascii_case(name, "Location")) self->has_location = true;
    self->headers.emplace_back(std::string(name), std::string(value));
    return n;
  }

  // A line of an answer to CONNECT.
  void on_connect_header(std::string_view line) {
    // Each status line opens a new entry, since one NTLM handshake brings several answers; the
    // headers that follow belong to the last entry.
    if (starts_with_nocase(line, "HTTP/")) {
      ConnectAnswer answer;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        answer.status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
        // In "HTTP/1.1 407 Denied" the first space is at 8, the status fills 9 to 11 and the
        // reason starts at 13, which is space + 5.
        if (line.size() > space + 5) answer.reason = std::string(line.substr(space + 5));
      }
      connect_answers.push_back(std::move(answer));
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || connect_answers.empty()) return;
    if (!os::equal_ignoring_ascii_case(line.substr(0, colon), "Proxy-Authenticate")) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string& header = connect_answers.back().proxy_authenticate;
    // Repeated headers are joined, "Negotiate" and "NTLM" giving "Negotiate, NTLM", so that the
    // choice of a handler sees every offer.
    if (!header.empty()) header += ", ";
    header += value;
  }

  // libcurl calls this once the connection is ready, tunnel and TLS handshake included, and just
  // before the request goes out; a reused connection gets the call too.
  static int on_prereq(void* self_ptr, char*, char*, int, int) {
    static_cast<Transfer*>(self_ptr)->request_sent = true;
    return CURL_PREREQFUNC_OK;
  }

  // Runs inside the header callback, while the connection still belongs to the transfer; libcurl's
  // TLS pointer is not valid for later use. What cannot be read is left unset.
  void capture_metadata() {
    long port = 0;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0) {
      metadata.source_port = static_cast<int>(port);
    }
    struct curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
      auto* ssl = static_cast<SSL*>(info->internals);
      if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
        metadata.ssl_cipher = SslCipher{SSL_CIPHER_get_name(cipher), SSL_get_version(ssl),
                                        SSL_CIPHER_get_bits(cipher, nullptr)};
      }
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    if (self->aborted) return CURL_WRITEFUNC_ERROR;
    // The check comes before the append, so the buffer may pass the limit by one block: 1,040,000
    // bytes plus 16,384 make 1,056,384, and the next block pauses. libcurl keeps the refused block
    // and delivers it again after the pause.
    if (self->streaming && self->buffered() >= kStreamBufferLimit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Everything was read, so the buffer starts again at the front; otherwise a long stream would
    // keep its consumed bytes.
    if (self->received_offset > 0 && self->received_offset == self->received.size()) {
      self->received.clear();
      self->received_offset = 0;
    }
    self->received.append(data, n);
    return n;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->aborted) return CURL_READFUNC_ABORT;
    if (!self->upload) return 0;
    // A C++ exception must not pass through libcurl's C code, so it is kept for raise_failure and
    // the transfer is aborted.
    try {
      return self->upload->read(std::span<char>(buffer, size * count)).value_or(0);
    } catch (...) {
      self->upload_error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  // libcurl calls this even when no data moves, so a stop is also noticed while connecting or
  // waiting. A nonzero answer ends the transfer as CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->aborted ? 1 : 0;
  }
};

// The session's shared handle and its free transfers. Kept alive by the session and by every
// streamed body. Lock order: a share lock is taken only inside libcurl and never with free_mutex.
struct SessionCore {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex free_mutex;  // guards free_transfers
  std::vector<std::unique_ptr<Transfer>> free_transfers;
  QuarnSessionOptions options;
  // Decided once, when the core is built; a file that appears later is not picked up.
  bool pin_ca_file = false;
  // The tunnel handler each proxy has asked for (by proxy URL); a leaf lock, never held with another.
  std::mutex tunnel_mutex;
  std::map<std::string, TunnelHandler> tunnel_handlers;

  // A proxy not met before starts with DEFAULT. After a refusal, later requests begin with the
  // remembered handler and skip the attempt that would fail.
  TunnelHandler tunnel_handler(const std::string& proxy) {
    std::lock_guard lock(tunnel_mutex);
    const auto it = tunnel_handlers.find(proxy);
    return it == tunnel_handlers.end() ? TunnelHandler::DEFAULT : it->second;
  }
  void remember_tunnel_handler(const std::string& proxy, TunnelHandler handler) {
    std::lock_guard lock(tunnel_mutex);
    tunnel_handlers[proxy] = handler;
  }

  explicit SessionCore(QuarnSessionOptions opts) : options(std::move(opts)) {
    global_init();
    share = curl_share_init();
    if (!share) throw HttpRequestError("libcurl could not make a share handle");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SessionCore::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SessionCore::unlock);
    // lock and unlock get this address back, so the core must stay where it was built.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no file instead of
    // throwing.
    pin_ca_file = options.ca_file && std::filesystem::is_regular_file(*options.ca_file, ec);
  }
  ~SessionCore() {
    free_transfers.clear();  // every easy handle leaves the share before it goes
    curl_share_cleanup(share);
  }

  // One mutex per kind of shared data. The access mode is ignored, so readers exclude each other
  // too; the unlock call does not name the mode.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionCore*>(self)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionCore*>(self)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Prefers the transfer given back last and builds a new one outside the lock. A reused one still
  // carries old state until start_transfer resets it.
  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lock(free_mutex);
      if (!free_transfers.empty()) {
        auto t = std::move(free_transfers.back());
        free_transfers.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  // Detaches before listing, so no thread can take a transfer still tied to a request. The swap
  // frees the buffer's memory; clear() would keep its capacity, up to a whole answer for each idle
  // transfer.
  void give_back(std::unique_ptr<Transfer> t) {
    t->detach();
    t->upload = nullptr;
    std::string().swap(t->received);
    std::lock_guard lock(free_mutex);
    free_transfers.push_back(std::move(t));
  }
};

}  // namespace network_detail

using network_detail::SessionCore;
using network_detail::Transfer;

QuarnSessionOptions QuarnSession::options_from_configuration() {
  const auto& config = Configuration::get_shared_instance();
  QuarnSessionOptions options;
  // With 4 upload and 6 download threads this gives 8 + 12 + 8 = 28 connections.
  options.pool_size = 2 * config.get_int("executor.max_number_upload_threads") +
                      2 * config.get_int("executor.max_number_download_threads") + 8;
  if (config.get_bool("system_configured_ca_certs")) {
    std::string path = FileManager::get_file_sys_path(FileType::CACERT_FILE);
    try {
      path = LocalOSFS::get_safe_sys_path_for_dumb_applications(path);
    } catch (const std::exception& e) {
      QLOG_ERROR("Failure to get ShortPath for CACERT_FILE {}: {}", path, e.what());
    }
    options.ca_file = path;
  }
  // Without the application's file in force, the environment's bundle is honoured (the start-up
  // points it at the HTTP client's default bundle when it builds no file of its own).
  std::error_code ec;
  // A configured file that exists wins; an empty variable counts as unset. When neither helps,
  // ca_file may still name a missing file, which SessionCore then does not pin.
  if (!options.ca_file || !std::filesystem::is_regular_file(*options.ca_file, ec)) {
    const char* bundle = std::getenv(kCABundleVariable);
    if (bundle != nullptr && *bundle != '\0') options.ca_file = bundle;
  }
  return options;
}

QuarnSession::QuarnSession() : QuarnSession(options_from_configuration()) {}

QuarnSession::QuarnSession(QuarnSessionOptions options)
    : options_(options), core_(std::make_shared<SessionCore>(std::move(options))) {}

QuarnSession::~QuarnSession() = default;

bool QuarnSession::pins_ca_file() const { return core_->pin_ca_file; }

namespace {

std::string with_query(CURL* easy, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string out = url;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : params) {
    char* k = curl_easy_escape(easy, key.data(), static_cast<int>(key.size()));
    char* v = curl_easy_escape(easy, value.data(), static_cast<int>(value.size()));
    out += sep;
    out += k ? k : "";
    out += '=';
    out += v ? v : "";
    curl_free(k);
    curl_free(v);
    sep = '&';
  }
  return out;
}


// The last answer decides, so a 407 followed by a 200 is an open tunnel.
bool tunnel_opened(const Transfer& t) {
  return !t.connect_answers.empty() && t.connect_answers.back().status / 100 == 2;
}

// A tunnel through one proxy (a plain HTTP proxy reached over TCP, whatever the scheme of its
// URL): its host and port, the basic credentials its URL holds, and the handler that opens it.
struct ProxyTunnel {
  std::string host;
  long port = 0;
  std::optional<std::pair<std::string, std::string>> basic;  // user and password, decoded
  TunnelHandler handler = TunnelHandler::DEFAULT;

  ProxyTunnel(const std::string& proxy_url, TunnelHandler chosen) : handler(chosen) {
    const UrlParts parts = parse_url_parts(proxy_url);
    host = parts.host;
    port = parts.port.value_or(parts.scheme == "http" ? 80 : 443);
    if (!parts.userinfo.empty()) {
      // Split before decoding, so an encoded colon (%3A) in the user name stays part of it.
      // Without a colon the whole text is the user and the password is empty.
      const auto colon = parts.userinfo.find(':');
      basic.emplace(percent_decode(parts.userinfo.substr(0, colon)),
                    colon == std::string::npos ? std::string() : percent_decode(parts.userinfo.substr(colon + 1)));
    }
  }

  // Names the proxy for NTLMProxyAuth; the "https" does not change how apply connects, which is
  // over plain TCP.
  std::string proxy_server() const { return fmt::format("https://{}:{}", host, port); }

  // Sets the proxy options of the transfer. Throws HttpProxyError when the NTLM handler has no
  // account to offer.
  void apply(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_PROXY, host.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPORT, port);
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the proxy settings cache has applied no_proxy
    if (handler == TunnelHandler::NTLM) {
      const NTLMProxyAuth auth(proxy_server());
      if (!auth.credentials()) throw HttpProxyError("Invalid negotiate message in NTLM proxy handshake");
      const std::string account = auth.credentials()->account();
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NTLM));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, account.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, auth.credentials()->password.c_str());
    } else {
      // When the URL holds no credentials, CONNECT goes out without any, and a 407 answer is then
      // judged by handle_refusal.
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      if (basic) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, basic->first.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, basic->second.c_str());
      }
    }
  }

  // After a transfer whose tunnel did not open: true when the proxy asked for a handler this
  // tunnel does not use yet and has (the tunnel is then to be opened again with it); otherwise
  // throws the proxy error that says why the tunnel failed.
  bool handle_refusal(const Transfer& t) {
    // Without a single answer there is no status to judge, so libcurl's own error has to explain
    // the failure.
    if (t.connect_answers.empty()) {
      const std::string detail = t.error[0] ? std::string(t.error.data()) : std::string(curl_easy_strerror(t.result));
      throw HttpProxyError(
          fmt::format("Tunnel connection failed without a CONNECT response from the proxy ({}; {})", detail, t.url));
    }
    const auto& last = t.connect_answers.back();
    // Anything but a 407, say a 403, is final here. A 407 earns another pass if one of the offered
    // schemes has a handler. Once the handler is no longer DEFAULT, a further refusal ends in one
    // of the throws below, so the caller's loop ends too.
    if (handler == TunnelHandler::DEFAULT) {
      if (last.status != 407) throw HttpProxyError(fmt::format("Tunnel connection failed; Unsupported response status: {}", last.status));
      const auto chosen = tunnel_handler_for(last.proxy_authenticate);
      if (!chosen) {
        throw HttpProxyError(
            fmt::format("Tunnel connection failed; 407 unsupported authentication mode: {}", last.proxy_authenticate));
      }
      handler = *chosen;
      QLOG_DEBUG("The proxy {}:{} asks for {}; opening the tunnel again with its handshake", host, port,
                 last.proxy_authenticate);
      return true;
    }
    // The NTLM handshake: the first answer is the challenge, a later one the verdict. (The HTTP
    // client starts the handshake once more after a challenge without its word.)
    const auto& challenge = t.connect_answers.front();
    if (challenge.status != 407) throw HttpProxyError("Unexpected response in NTLM proxy challenge");
    if (std::none_of(t.connect_answers.begin(), t.connect_answers.end(),
                     [](const auto& a) { return is_ntlm_challenge(a.proxy_authenticate); })) {
      throw HttpProxyError(fmt::format("Unexpected Proxy-Authenticate header value in NTLM proxy challenge: {}",
                                       challenge.proxy_authenticate));
    }
    throw HttpProxyError(fmt::format("Tunnel connection failed: {}, {}", last.status, last.reason));
  }
};

// Resets the transfer and sets it up for the request (and its tunnel), ready to run.
void start_transfer(SessionCore& core, Transfer& t, const SessionRequest& request, const std::string& shown_url,
                    const ProxyTunnel* tunnel) {
  CURL* easy = t.easy;
  // The easy handle must forget its pointers to the old header list and body before reset_state
  // frees them.
  curl_easy_reset(easy);
  t.reset_state();
  t.url = shown_url;
  t.follow = request.allow_redirects;
  t.streaming = request.stream;
  const std::string url = with_query(easy, request.url, request.params);
  const std::string method = os::ascii_upper(request.method);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, core.share);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error.data());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // The check in `request` sees just the first URL; this line holds redirects to https as well.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.allow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
  // The lowest and the highest version are both TLS 1.2, so no other is negotiated.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (core.pin_ca_file) {
    const std::string ca = core.options.ca_file->string();
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());  // libcurl copies option texts
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);     // else the system's folder stays trusted
  }
  if (tunnel) {
    t.proxied = true;
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    tunnel->apply(easy);
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy of libcurl's own choosing
  }
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, core.options.pool_size);
  curl_multi_setopt(t.multi, CURLMOPT_MAXCONNECTS, core.options.pool_size);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  const long timeout = inactivity_seconds(request);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
  // Less than 1 byte per second for `timeout` seconds ends the transfer. This bounds silence, not
  // total time: with 180, a download may take an hour as long as bytes keep coming.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would not call on_progress.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  // The body.
  std::uint64_t body_length = 0;
  // Text goes before a stream when both are set. It is copied anew on each pass and so starts from
  // its beginning, whereas a caller's stream needs rewind_body for that.
  if (request.body_text) {
    t.text_body.emplace(*request.body_text);
    t.upload = &*t.text_body;
    body_length = request.body_text->size();
  } else if (request.body_stream) {
    t.upload = request.body_stream;
    body_length = request.body_length;
  }
  // NOBODY keeps libcurl from waiting for a body that an answer to HEAD does not carry. A body
  // given with HEAD is not sent.
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (t.upload) {
    // UPLOAD alone would send a PUT; the custom verb replaces just the word. A GET with a body
    // takes this branch too.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The headers: ours as given, less the length (libcurl sends the real one), and an empty
  // Expect so that large bodies go at once instead of waiting for "100 Continue".
  auto add_header = [&](const std::string& line) {
    // The append returns the head of the same list, so the old owner must let go before the reset,
    // which would otherwise free the nodes. If it fails, the old list is still owned.
    curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
    if (!next) throw HttpRequestError("libcurl could not take a header");
    (void)t.header_list.release();
    t.header_list.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    if (os::equal_ignoring_ascii_case(name, "Content-Length") || os::equal_ignoring_ascii_case(name, "Expect")) continue;
    // "name;" is libcurl's way to send a header with an empty value; "name:" would leave the
    // header out.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());

  if (curl_multi_add_handle(t.multi, easy) != CURLM_OK) {
    throw HttpRequestError("libcurl could not start the transfer (" + shown_url + ")");
  }
  t.attached = true;
  // Must follow reset_state, which clears `aborted`: a token already stopped runs the callback
  // inside emplace. The wake-up ends a poll in progress, which could otherwise sleep up to a
  // second.
  if (request.stop.stop_possible()) {
    CURLM* multi = t.multi;
    Transfer* self = &t;
    t.stop_callback.emplace(request.stop, std::function<void()>([self, multi] {
                              self->aborted = true;
                              curl_multi_wakeup(multi);
                            }));
  }
}

}  // namespace

HttpResponse QuarnSession::request(const SessionRequest& request) {
  const std::string shown_url = sanitized_url(request.url);
  // Checked before a transfer is taken, so a refused URL leaves the core untouched.
  if (!starts_with_nocase(request.url, "https://")) {
    if (starts_with_nocase(request.url, "http://")) {
      QLOG_WARNING("Accessing a url with a forbidden protocol: {}", shown_url);
    }
    throw BlockedProtocolError(shown_url);
  }

  std::unique_ptr<Transfer> transfer = core_->take();
  Transfer& t = *transfer;
  CURL* easy = t.easy;
  std::optional<ProxyTunnel> tunnel;
  if (!request.proxy.empty()) tunnel.emplace(request.proxy, core_->tunnel_handler(request.proxy));
  // Usually one pass; another follows when the proxy asks for a different handler.
  for (;;) {
    try {
      start_transfer(*core_, t, request, shown_url, tunnel ? &*tunnel : nullptr);
    } catch (...) {
      // Set-up can fail half-way, for example when NTLM has no account to offer. The transfer can
      // still be reused, since the next start resets it.
      core_->give_back(std::move(transfer));
      throw;
    }
    try {
      if (request.stream) {
        // Waits for the first body bytes and not just the head, so an early failure is thrown here
        // and not by the reader. An empty body never meets this condition and runs to its end.
        t.run_until([&] { return t.head_done && (t.buffered() > 0 || t.paused); });
      } else {
        t.run_until([] { return false; });
      }
      if (t.done && t.result != CURLE_OK) {
        // Blames the proxy when the request never went out, no tunnel opened and nobody stopped
        // it. If CONNECT got a 200 and the TLS handshake then failed, tunnel_opened is true and
        // raise_failure reports an SSL error.
        if (tunnel && t.result != CURLE_ABORTED_BY_CALLBACK && !t.request_sent && !tunnel_opened(t)) {
          if (tunnel->handle_refusal(t)) {  // the proxy asked for a handler we have: open again with it
            core_->remember_tunnel_handler(request.proxy, tunnel->handler);
            // The next pass reads the same stream again, so it must stand at its beginning.
            if (request.rewind_body) request.rewind_body();
            continue;
          }
        }
        t.raise_failure();
      }
    } catch (...) {
      core_->give_back(std::move(transfer));
      throw;
    }
    break;
  }

  HttpResponse response;
  response.status = t.status;
  response.headers = t.headers;
  char* effective = nullptr;
  // The URL after redirects. Its text belongs to the easy handle, so it is fetched before the
  // transfer is given back.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
  response.connection_metadata = t.metadata;
  response.source_port = t.metadata.source_port;
  response.ssl_cipher = t.metadata.ssl_cipher;
  if (request.stream) {
    // From here the body owns the transfer, and its share of the core keeps libcurl's shared
    // handle alive even if the session goes first.
    response.raw = std::make_shared<StreamedResponseBody>(core_, transfer.release());
    return response;
  }
  // Must come before give_back, which empties the buffer.
  response.body = std::move(t.received);
  core_->give_back(std::move(transfer));
  return response;
}

StreamedResponseBody::StreamedResponseBody(std::shared_ptr<SessionCore> core, Transfer* transfer)
    : core_(std::move(core)), transfer_(transfer) {}

StreamedResponseBody::~StreamedResponseBody() { close(); }

// Hands out buffered bytes first and drives the transfer, on the reader's thread, when there are
// none. A 0 for a non-empty buffer means the end; the body is closed by then and a further read
// throws.
std::optional<std::size_t> StreamedResponseBody::read(std::span<char> buffer) {
  if (!transfer_) throw HttpRequestError("The answer's body was closed");
  Transfer& t = *transfer_;
  if (buffer.empty()) return 0;
  while (t.buffered() == 0 && !t.done) {
    if (t.paused) {
      // Cleared before the call, because on_body may run inside it and pause again.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver the held data at once
    }
    t.run_until([&] { return t.buffered() > 0 || t.paused; });
  }
  if (t.buffered() == 0) {
    // Reached with an empty buffer, so bytes that arrived before a failure are delivered before
    // the error is raised.
    if (t.result != CURLE_OK) {
      try {
        t.raise_failure();
      } catch (...) {
        close();
        throw;
      }
    }
    close();  // at the end: the connection goes back to the pool
    return 0;
  }
  // Gives what is there and does not wait to fill the buffer: 300 bytes waiting and room for 1000
  // return 300.
  const std::size_t n = std::min(buffer.size(), t.buffered());
  std::memcpy(buffer.data(), t.received.data() + t.received_offset, n);
  t.received_offset += n;
  if (t.received_offset == t.received.size()) {
    t.received.clear();
    t.received_offset = 0;
  }
  return n;
}

void StreamedResponseBody::close() {
  // The end of the body, a failure and the destructor all lead here, so a repeated call must do
  // nothing.
  if (!transfer_) return;
  std::unique_ptr<Transfer> t(transfer_);
  transfer_ = nullptr;
  core_->give_back(std::move(t));  // removing an unfinished transfer drops its connection
}

}  // namespace quarn
