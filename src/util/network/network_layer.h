// The single way the program talks HTTP to the service: `NetworkLayer::request` builds a request,
// holds it back while its back-off bucket is closed, sends it through the program's HTTPS session
// with the proxy of the moment, retries it when asked to, and checks that a JSON answer parses.
//
//   NetworkRequest r{.communication_method = CommunicationMethod::GET, .target_url = url};
//   r.headers = {{"Authorization", "Bearer " + token}};
//   r.identifier = BackoffBudgetIdentifier::FILE_OPS;
//   r.automatic_retry = true;
//   HttpResponse answer = NetworkLayer::get_shared_instance().request(r);
//
// The access token goes only to hosts of the configured service: an Authorization header meant for
// any other host (a URL named in an answer) is dropped, and the request is logged. Failed calls are
// logged with sanitised URLs, never with cookies or authorization headers.
//
// Threads: any thread may send; sends run on the calling thread (back-off sleeps included). The
// shared instance lives for the process; independent instances (the OAuth2 session, the
// connectivity checker) have their own session and budgets. In serialise mode every send of every
// instance holds one process-wide re-entrant lock, so one request is in flight at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_utils/enum.h"
#include "util/network/backoff_budget.h"
#include "util/network/multipart_request_stream.h"
#include "util/network/proxy_source.h"
#include "util/network/quarn_session.h"

namespace quarn {

QUARN_ENUM(CommunicationMethod, std::string_view, (GET, "get"), (HEAD, "head"), (POST, "post"), (PUT, "put"),
           (DELETE, "delete"), (OPTIONS, "options"));

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct NetworkRequest {
  std::string_view communication_method = CommunicationMethod::GET;
  std::string target_url;
  std::vector<std::pair<std::string, std::string>> params;
  HttpHeaders headers;
  // A raw body, or form fields (sent form-encoded, or as plain parts of a multipart body).
  std::variant<std::monostate, std::string, FormFields> data;
  std::optional<std::string> content_type;  // sets "Content-Type" (JSON bodies name it here)
  MultipartFields multiparts;               // non-empty: a multipart/form-data body
  bool log_parameters = true;
  std::optional<double> timeout;  // seconds: the per-call timeout (at most the default) and the back-off deadline
  std::optional<std::string> identifier;  // a BackoffBudgetIdentifier
  bool automatic_retry = false;
  bool requires_json_response = false;
  bool stream = false;
  bool use_exponential_backoff = true;
  std::stop_token stop;  // stops the transfer from another thread
};

// Sends through an `ExponentialBackoff`: waits for the bucket, sends, records the outcome, and
// sends again while `automatic_retry` is on and the answer or failure asks for it.
class NetworkBackoffController {
 public:
  using SendFunction = std::function<HttpResponse(const SessionRequest&)>;

  NetworkBackoffController(SendFunction send, std::shared_ptr<ExponentialBackoff> backoff,
                           double default_backoff_timeout);

  // `backoff_timeout` (seconds; none: the default) is the deadline for the whole call, waits
  // included. Raises BackoffTimeout when the bucket stays closed beyond it, and the send's
  // HttpRequestError when retries are off (or the URL is refused, or the call was stopped).
  HttpResponse send_request_with_backoff(const SessionRequest& request_arguments, std::string_view identifier,
                                         bool automatic_retry, bool requires_json_response,
                                         std::optional<double> backoff_timeout);

  ExponentialBackoff& backoff() const { return *backoff_; }

 private:
  SendFunction send_;
  std::shared_ptr<ExponentialBackoff> backoff_;
  double default_backoff_timeout_;
};

struct NetworkLayerOptions {
  std::shared_ptr<QuarnSession> session;     // none: a session from the configuration
  std::shared_ptr<ProxySource> proxies;      // none: the shared proxy settings cache
  std::shared_ptr<BackoffClock> clock;       // none: the real clocks
  BackoffBudget::RandomSource random;        // none: a uniform random source
  // Hosts ("host" or "host:port") that may receive the access token; none: the hosts of the
  // configured API, upload and OAuth2 addresses and of `api.download_hosts`, and every host under
  // the service's own domain (the API host less its first label: "api.quarn.com" gives
  // "quarn.com"), where the addresses the service hands out lie.
  std::optional<std::vector<std::string>> token_hosts;
};

class NetworkLayer {
 public:
  // The instance shared by the API facade, the API client, telemetry, updates and sign-in.
  static NetworkLayer& get_shared_instance();

  // The first layer built in the process also sets the process's default socket timeout
  // (os/socket_timeout.h) to `api.default_request_timeout` when `set_default_socket_timeout` is on.
  NetworkLayer();
  explicit NetworkLayer(NetworkLayerOptions options);
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;

  // Raises HttpRequestError (all kinds), BackoffTimeout, InvalidJSONResponse, BlockedProtocolError.
  HttpResponse request(const NetworkRequest& request);

  // True when a HEAD of `api.ping_url` got any answer.
  bool check_network_with_ping();

  static bool serialize_requests_mode();
  static void set_serialize_requests_mode(bool on);

  // "<app>/<version>;<OS name>/<release>;<processor>/<64bit|32bit>", computed once.
  static const std::string& get_user_agent_string();

  // Whether the access token may go to this URL's host.
  bool is_token_host(const std::string& url) const;

  NetworkBackoffController& backoff_controller() { return controller_; }
  QuarnSession& session() { return *session_; }

 private:
  HttpResponse send(const SessionRequest& request);

  std::shared_ptr<QuarnSession> session_;
  std::shared_ptr<ProxySource> proxies_;
  NetworkBackoffController controller_;
  std::vector<std::string> token_hosts_;
  double default_request_timeout_;
  std::string ping_url_;
};

}  // namespace quarn
