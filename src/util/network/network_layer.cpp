/*
 * Carries a request from the caller's description to a checked answer. `request` builds the
 * session arguments, settles which headers may go out, and hands them either to the back-off
 * controller or directly to `send`. The controller calls back into `send` once per attempt, and
 * each attempt picks its proxy and rewinds its body anew. Transport failures travel up as
 * exceptions through `send`, which refreshes the proxies, to the controller, which decides on a
 * retry. The JSON check comes last, after the back-off outcome has been recorded.
 */
#include "util/network/network_layer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "os/socket_timeout.h"
#include "os/text.h"
#include "util/network/content_type.h"
#include "util/network/network_response_error_parser.h"
#include "util/network/proxy_settings_source.h"
#include "util/network/request_body.h"
#include "util/platform_utils.h"

namespace quarn {
namespace {

constexpr auto kBelowDebug = static_cast<log::Level>(5);

// Read at each attempt, so a change affects later attempts and not those already in flight.
std::atomic<bool> g_serialize_requests{false};
// Created on first use. It is recursive so that a thread already holding it can send again without
// deadlocking itself.
std::recursive_mutex& serialize_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// "host:port" of a URL or of a bare "host[:port]", lower case, the port defaulting to 443.
std::string host_and_port(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string host = os::ascii_lower(std::string(text));
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  // A colon inside brackets belongs to an IPv6 address, not to a port: "[::1]" becomes
  // "[::1]:443", while "[::1]:8443" stays as it is.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) host += ":443";
  return host;
}

// Removes before adding, so the new value replaces the caller's instead of standing beside it.
void set_header(HttpHeaders& headers, const std::string& name, const std::string& value) {
  remove_http_header(headers, name);
  headers.emplace_back(name, value);
}

// The host name of "host:port" (as host_and_port gives it).
std::string_view host_name_of(std::string_view host_and_port_text) {
  const auto bracket = host_and_port_text.rfind(']');
  const auto colon = host_and_port_text.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return host_and_port_text;
  }
  return host_and_port_text.substr(0, colon);
}

// Takes a leading bracket as IPv6, and nothing but digits and dots as IPv4. An empty host is not
// an address.
bool is_address_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || std::isdigit(static_cast<unsigned char>(c));
         });
}

// The service's own domain as a token-host entry (".quarn.com" stands for every host under it):
// the host of the API address less its first label, when two labels remain. Hosts that the
// service hands out (a preflight's upload address, a download location) lie under it.
std::optional<std::string> service_domain_entry(const std::string& api_url) {
  const std::string host(host_name_of(host_and_port(api_url)));
  if (is_address_literal(host)) return std::nullopt;
  const auto first_dot = host.find('.');
  if (first_dot == std::string::npos) return std::nullopt;
  const std::string rest = host.substr(first_dot + 1);
  // "api.quarn.com" leaves "quarn.com", which has a dot, so the entry is ".quarn.com". "quarn.com"
  // would leave just "com", so the whole host is kept and the entry is again ".quarn.com". A name
  // without dots, such as "localhost", has already returned none.
  return rest.find('.') == std::string::npos ? "." + host : "." + rest;
}

// Gathers two kinds of entry that `is_token_host` tells apart by the leading dot: exact
// "host:port" texts, and one domain suffix without a port. Settings that are absent add nothing.
std::vector<std::string> configured_token_hosts() {
  const auto& config = Configuration::get_shared_instance();
  std::vector<std::string> hosts;
  for (const char* key : {"api.url", "api.upload_url", "api.oauth_url"}) {
    if (config.contains(key)) hosts.push_back(host_and_port(config.get_string(key)));
  }
  if (config.contains("api.download_hosts")) {
    for (const auto& host : config.get_string_list("api.download_hosts")) hosts.push_back(host_and_port(host));
  }
  if (config.contains("api.url")) {
    if (auto domain = service_domain_entry(config.get_string("api.url"))) hosts.push_back(std::move(*domain));
  }
  return hosts;
}

// The arguments as the dispatch log line shows them: secrets and long URL segments masked.
nlohmann::json loggable_arguments(const SessionRequest& args, const NetworkRequest& request) {
  nlohmann::json out = nlohmann::json::object();
  out["method"] = args.method;
  out["url"] = sanitized_url(args.url);
  // Parameters and headers become JSON objects, so of a name given twice the log shows just the
  // last value.
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [k, v] : args.params) params[k] = v;
  out["params"] = params;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : args.headers) headers[k] = v;
  out["headers"] = headers;
  if (const auto* fields = std::get_if<FormFields>(&request.data)) {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [k, v] : *fields) data[k] = v;
    out["data"] = data;
  }
  if (!request.multiparts.empty()) {
    nlohmann::json parts = nlohmann::json::array();
    // Only the field names of a multipart body are logged, never its contents; a raw string body
    // is left out altogether.
    for (const auto& part : request.multiparts) parts.push_back(part.first);
    out["multiparts"] = parts;
  }
  out["timeout"] = args.timeout ? nlohmann::json(args.timeout->count()) : nlohmann::json();
  out["allow_redirects"] = args.allow_redirects;
  out["stream"] = args.stream;
  return sanitized_dictionary(out, {"password"});
}

}  // namespace

NetworkBackoffController::NetworkBackoffController(SendFunction send, std::shared_ptr<ExponentialBackoff> backoff,
                                                   double default_backoff_timeout)
    : send_(std::move(send)), backoff_(std::move(backoff)), default_backoff_timeout_(default_backoff_timeout) {}

// Loops over wait, send and record until an answer needs no retry, retries are off, or an
// exception leaves. There is no limit on the number of attempts: with retries on, a lasting
// failure ends when the wait for the bucket raises BackoffTimeout.
HttpResponse NetworkBackoffController::send_request_with_backoff(const SessionRequest& request_arguments,
                                                                 std::string_view identifier, bool automatic_retry,
                                                                 bool requires_json_response,
                                                                 std::optional<double> backoff_timeout) {
  quarn_verify<TypeError>()(!identifier.empty(), "A back-off identifier is required");
  BackoffClock& clock = backoff_->clock();
  // Fixed once for all attempts, so retries use up the same allowance: with a timeout of 30
  // seconds, a wait that begins 12 seconds in may last at most 18.
  const double deadline = clock.monotonic() + backoff_timeout.value_or(default_backoff_timeout_);
  for (;;) {
    backoff_->block_until_operation_allowed(identifier, deadline - clock.monotonic());
    HttpResponse response;
    try {
      response = send_(request_arguments);
    } catch (const BlockedProtocolError&) {
      throw;  // refused before sending: no retry can change that
    } catch (const HttpRequestAborted&) {
      throw;  // the caller stopped it
    } catch (const HttpRequestError& e) {
      // Unlike the two cases above, which leave the bucket untouched, this failure counts against
      // the identifier even when the caller wants no retry.
      backoff_->mark_operation_failed(identifier);
      if (!automatic_retry) throw;
      QLOG_INFO("Exception {}: {} was caught while performing operation with {}.  Automatically retrying...",
                e.kind(), e.what(), identifier);
      continue;
    }
    // A wait suggested by the server is recorded whether or not this answer is retried, so it also
    // holds back later calls with the same identifier.
    if (auto suggested = NetworkResponseErrorParser::suggested_backoff_time(response)) {
      QLOG_INFO("Received suggested backoff time {} from server for operation with identifier {}", *suggested,
                identifier);
      backoff_->update_with_suggested_backoff_time(identifier, *suggested);
    }
    const bool should_retry = NetworkResponseErrorParser::should_retry_request(response, requires_json_response);
    if (should_retry) {
      backoff_->mark_operation_failed(identifier);
    } else {
      backoff_->mark_operation_succeeded(identifier);
    }
    // With retries off, a retryable answer is still marked as failed and then returned as it is;
    // the caller must look at its status.
    if (!automatic_retry || !should_retry) return response;
  }
}

namespace {

// Each layer gets a budget of its own, so failures in one layer do not close the buckets of
// another.
std::shared_ptr<ExponentialBackoff> make_backoff(const NetworkLayerOptions& options) {
  const auto& config = Configuration::get_shared_instance();
  return std::make_shared<ExponentialBackoff>(BackoffBudget(options.clock,
                                                            config.get_double("backoff_budget.backoff_time_multiplier"),
                                                            config.get_double("backoff_budget.max_time_range"),
                                                            options.random));
}

// Once per process, when the first network layer is built: with `set_default_socket_timeout` on,
// sockets that get no timeout of their own time out after the default request timeout.
void apply_socket_timeout_setting() {
  static std::once_flag once;
  // If reading the settings throws, the flag stays unset and the next layer built tries again.
  // Rounding up keeps a tiny positive timeout from becoming 0 ms.
  std::call_once(once, [] {
    const auto& config = Configuration::get_shared_instance();
    if (!config.get_bool("set_default_socket_timeout")) return;
    const double seconds = config.get_double("api.default_request_timeout");
    os::set_default_socket_timeout(std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000))));
  });
}

}  // namespace

NetworkLayer& NetworkLayer::get_shared_instance() {
  static NetworkLayer instance;
  return instance;
}

NetworkLayer::NetworkLayer() : NetworkLayer(NetworkLayerOptions{}) {}

// The controller's callback captures `this`, so the layer must stay where it was built, which is
// why it cannot be copied. The callback uses `session_` and `proxies_`, both initialised before
// the controller.
NetworkLayer::NetworkLayer(NetworkLayerOptions options)
    : session_(options.session ? options.session : std::make_shared<QuarnSession>()),
      proxies_(options.proxies ? options.proxies : std::make_shared<ProxySettingsSource>()),
      controller_([this](const SessionRequest& r) { return send(r); }, make_backoff(options),
                  Configuration::get_shared_instance().get_double("api.default_backoff_timeout")),
      default_request_timeout_(Configuration::get_shared_instance().get_double("api.default_request_timeout")),
      ping_url_(Configuration::get_shared_instance().get_string("api.ping_url")) {
  apply_socket_timeout_setting();
  // A given list replaces the configured hosts completely, so an empty list lets no host receive
  // the token. An entry without a port stands for port 443 only.
  if (options.token_hosts) {
    for (const auto& host : *options.token_hosts) token_hosts_.push_back(host_and_port(host));
  } else {
    token_hosts_ = configured_token_hosts();
  }
}

bool NetworkLayer::serialize_requests_mode() { return g_serialize_requests.load(); }
void NetworkLayer::set_serialize_requests_mode(bool on) { g_serialize_requests.store(on); }

const std::string& NetworkLayer::get_user_agent_string() {
  static const std::string agent = [] {
    const auto& config = Configuration::get_shared_instance();
    return fmt::format("{}/{};{};{}", config.get_string("client.ascii_app_name_for_user_agent_string"),
                       config.get_string("client.app_version"), get_os_string(),
                       platform_utils::get_processor_string());
  }();
  return agent;
}

bool NetworkLayer::is_token_host(const std::string& url) const {
  const std::string host = host_and_port(url);
  const std::string_view name = host_name_of(host);
  return std::any_of(token_hosts_.begin(), token_hosts_.end(), [&](const std::string& entry) {
    // A domain entry ignores the port and matches the domain or a host under it: ".quarn.com"
    // accepts "dl.quarn.com:8443" and "quarn.com". The dot is part of the comparison, so
    // "notquarn.com" does not match. Exact entries must agree in port too.
    if (entry.starts_with('.')) return name.ends_with(entry) || name == std::string_view(entry).substr(1);
    return entry == host;
  });
}

HttpResponse NetworkLayer::request(const NetworkRequest& request) {
  SessionRequest args;
  args.method = os::ascii_upper(request.communication_method);
  args.url = request.target_url;
  args.params = request.params;
  args.headers = request.headers;
  args.allow_redirects = true;
  // The caller can shorten the per-call timeout but not lengthen it, and the result is whole
  // seconds, at least one. With a default of 60, 0.2 gives 1, 2.5 gives 3 and 120 gives 60. The
  // back-off deadline below still receives the uncapped 120.
  const double per_call = std::min(request.timeout.value_or(default_request_timeout_), default_request_timeout_);
  args.timeout = std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(per_call))));
  args.stream = request.stream;
  args.stop = request.stop;

  // Kept as a local so that it lives until the last attempt has finished.
  const RequestBody body(request, args);
  set_header(args.headers, "User-Agent", get_user_agent_string());

  // Checked before the logging and the first attempt, so every retry goes without the header as
  // well. The request itself is still sent.
  if (find_http_header(args.headers, "Authorization") && !is_token_host(args.url)) {
    remove_http_header(args.headers, "Authorization");
    QLOG_WARNING("Not sending the access token to {}, which is not a host of the service; sending without it",
                 sanitized_generic_url(sanitized_url(args.url)));
  }

  if (request.log_parameters) {
    QLOG_DEBUG("Dispatching network request with parameters {}", loggable_arguments(args, request).dump());
  }

  HttpResponse response;
  if (request.use_exponential_backoff) {
    std::string identifier = request.identifier.value_or("");
    // An empty identifier is treated like an absent one, since the controller raises TypeError for
    // it. Calls without an identifier share one bucket, so they can hold each other back.
    if (identifier.empty()) {
      identifier = std::string(BackoffBudgetIdentifier::UNKNOWN);
      QLOG_WARNING(
          "Use exponential backoff is set to True, but no identifier specified for call to url {}. The default "
          "identifier `{}` will be used",
          sanitized_url(args.url), identifier);
    }
    response = controller_.send_request_with_backoff(args, identifier, request.automatic_retry,
                                                     request.requires_json_response, request.timeout);
  } else {
    // A single attempt: `automatic_retry` and `requires_json_response` have no effect on this
    // path.
    response = send(args);
  }

  // The answer to a HEAD has no body, whatever type it names.
  const auto content_type = response.header("Content-Type");
  // Compares the caller's own value, not the upper-cased copy in `args`, so the method must be
  // given as the lower-case CommunicationMethod constant.
  if (!response.raw && request.communication_method != CommunicationMethod::HEAD && content_type &&
      is_json_content_type(*content_type)) {
    // Parsing without exceptions yields a discarded value on bad input, an empty body included.
    // The parsed value serves the check and the log only; callers get the body as text.
    const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) {
      QLOG_ERROR("Quarn response from {} was not valid JSON:{}", sanitized_url(args.url),
                 NetworkResponseErrorParser::describe(response));
      throw InvalidJSONResponse("The answer from " + sanitized_url(args.url) + " was not valid JSON");
    }
    QLOG_DEBUG("JSON response received for network request with content: {}",
               (parsed.is_object() ? sanitized_dictionary(parsed) : parsed).dump());
  }
  return response;
}

// Makes one attempt, for the controller or directly for `request`.
HttpResponse NetworkLayer::send(const SessionRequest& request) {
  QLOG(kBelowDebug, "Sending request to url {} with timeout {}", sanitized_url(request.url),
       request.timeout ? request.timeout->count() : 0);
  SessionRequest attempt = request;
  // Looked up for each attempt, so a retry uses the settings refreshed after the previous failure.
  attempt.proxy = proxies_->get_proxy_servers(request.url);
  // An earlier attempt may have read part of the body; without the rewind a retry would send only
  // the rest.
  if (attempt.rewind_body) attempt.rewind_body();
  try {
    if (serialize_requests_mode()) {
      // The lock covers the session call alone, so a thread sleeping in its back-off does not hold
      // up the others.
      std::lock_guard lock(serialize_lock());
      return session_->request(attempt);
    }
    return session_->request(attempt);
  } catch (const HttpRequestAborted&) {
    // A call the caller stopped says nothing about the proxy, so the settings are not refreshed.
    throw;
  } catch (const HttpRequestError& e) {
    QLOG_INFO("Got a {} making a request so calling refresh_proxy_settings. OpenSSL version {}. {}", e.kind(),
              OpenSSL_version(OPENSSL_VERSION), e.what());
    proxies_->refresh_proxy_settings();
    throw;
  }
}

// Any returned answer counts, so a status of 500 still means the service is reachable.
bool NetworkLayer::check_network_with_ping() {
  NetworkRequest ping;
  ping.communication_method = CommunicationMethod::HEAD;
  ping.target_url = ping_url_;
  // Bypassing the back-off keeps a ping from waiting on a closed bucket and from raising
  // BackoffTimeout, which the handlers below do not name.
  ping.use_exponential_backoff = false;
  ping.log_parameters = false;
  try {
    request(ping);
    return true;
  } catch (const HttpSSLError& e) {
    // A TLS failure counts as no answer like the others, but is logged with the CA bundle because
    // a missing or wrong bundle can cause it.
    const auto& ca = session_->options().ca_file;
    QLOG_WARNING("TLS failure while pinging the service: {}", e.what());
    QLOG_WARNING("The CA bundle in use is {} (exists: {})", ca ? ca->string() : std::string("the system default"),
                 session_->pins_ca_file());
    return false;
  } catch (const HttpRequestError&) {
    return false;
  }
}

}  // namespace quarn
