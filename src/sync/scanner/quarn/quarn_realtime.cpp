/*
 * Waits by long poll for a notification server to announce a change. A check subscribes on a new
 * connection or asks the check address on one still open, then reduces the answer to a message or
 * to nothing. Server details are fetched when missing and kept until too many failures in a row
 * drop them, and quick fruitless attempts are spaced out by a growing pause. Checks run on one
 * thread at a time; another thread can interrupt through a stop token and a close request, which
 * the waiting thread consumes by dropping the connection. A mutex guards that handover.
 */
#include "sync/scanner/quarn/quarn_realtime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>

#include "conf/configuration.h"
#include "desktop_utils/sanitize_utils.h"
#include "desktop_utils/stack_trace.h"
#include "log/log.h"
#include "os/text.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "util/network/proxy_settings_source.h"

namespace quarn {
namespace {

constexpr std::size_t kLoggedBodyLength = 1000;

class SystemRealtimeClock final : public RealtimeClock {
 public:
  double monotonic() override { return base_->monotonic(); }
  void sleep(double seconds) override { base_->sleep(seconds); }
  std::chrono::system_clock::time_point to_utc(double monotonic_seconds) override {
    return base_->to_utc(monotonic_seconds);
  }
  bool wait_unless_stopped(double seconds, const std::stop_token& stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so a spurious wakeup goes back to waiting, and only the stop
    // token or the full time ends it. Mutex and condition are local because nothing else notifies
    // them.
    woken.wait_for(lock, stop, wait_span(Seconds(seconds)), [] { return false; });
    return stop.stop_requested();
  }

 private:
  std::shared_ptr<BackoffClock> base_ = system_backoff_clock();
};

std::string shortened(const std::string& text) {
  return text.size() <= kLoggedBodyLength ? text : text.substr(0, kLoggedBodyLength) + "...";
}

// The notification server's address with the path `path` in place of its own; host, path
// parameters, query and fragment kept. None unless the address is https with a host.
std::optional<std::string> notification_url(const std::string& url, std::string_view path) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || os::ascii_lower(url.substr(0, scheme_end)) != "https") return std::nullopt;
  const std::string rest = url.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (authority_end == 0) return std::nullopt;
  const auto path_end = std::min(rest.find_first_of("?#", authority_end), rest.size());
  const std::string old_path = rest.substr(authority_end, path_end - authority_end);
  std::string parameters;
  // Only a semicolon in the last segment starts parameters that are kept: for "/a/b;v=1?c=2" and
  // the path "subscribe" the last slash is at 2 and the semicolon at 4, which gives
  // "/subscribe;v=1?c=2". One in an earlier segment goes away with the old path.
  const auto last_segment = old_path.rfind('/');
  if (const auto semicolon = old_path.find(';', last_segment == std::string::npos ? 0 : last_segment);
      semicolon != std::string::npos) {
    parameters = old_path.substr(semicolon);
  }
  return "https://" + rest.substr(0, authority_end) + "/" + std::string(path) + parameters + rest.substr(path_end);
}

// Must run before make_backoff, which hands options.clock to the budget. The random source is left
// as given.
QuarnRealtimeOptions with_defaults(QuarnRealtimeOptions options) {
  if (!options.clock) options.clock = system_realtime_clock();
  if (!options.session) options.session = [] { return std::make_shared<QuarnSession>(); };
  if (!options.proxies) options.proxies = std::make_shared<ProxySettingsSource>();
  return options;
}

std::shared_ptr<ExponentialBackoff> make_backoff(const QuarnRealtimeOptions& options) {
  const auto& config = Configuration::get_shared_instance();
  return std::make_shared<ExponentialBackoff>(BackoffBudget(options.clock,
                                                            config.get_double("backoff_budget.backoff_time_multiplier"),
                                                            config.get_double("backoff_budget.max_time_range"),
                                                            options.random));
}

std::string position_text(const std::optional<std::string>& position) { return position.value_or("None"); }

std::string blocking_text(std::optional<double> seconds) { return seconds ? fmt::format("{}", *seconds) : "None"; }

}  // namespace

std::shared_ptr<RealtimeClock> system_realtime_clock() {
  static const auto clock = std::make_shared<SystemRealtimeClock>();
  return clock;
}

// backoff_ is built from options_ and controller_ shares backoff_, so the class must declare them
// in that order; members are initialised by declaration, not by this list. The lambda keeps
// `this`, which ties the controller to this object's address.
QuarnRealtime::QuarnRealtime(std::shared_ptr<QuarnServerAPI> api, QuarnRealtimeOptions options)
    : api_(std::move(api)),
      options_(with_defaults(std::move(options))),
      backoff_(make_backoff(options_)),
      controller_([this](const SessionRequest& request) { return send(request); }, backoff_,
                  Configuration::get_shared_instance().get_double("api.default_backoff_timeout")),
      pause_(options_.first_pause) {}

QuarnRealtime::~QuarnRealtime() = default;

std::optional<RealtimeMessage> QuarnRealtime::check_for_new_message(const std::optional<std::string>& stream_position,
                                                                    std::optional<double> maximum_blocking_time) {
  try {
    return wait_or_pause(stream_position, maximum_blocking_time);
  } catch (const std::exception& e) {
    // Nothing of a failed wait reaches the long-poll thread.
    QLOG_WARNING("The realtime wait failed: {}", e.what());
    end_wait();
    close(true);
    return std::nullopt;
  }
}

std::optional<RealtimeMessage> QuarnRealtime::wait_or_pause(const std::optional<std::string>& stream_position,
                                                            std::optional<double> maximum_blocking_time) {
  QLOG_DEBUG("Checking for new realtime message with stream position {} and max blocking time {}",
             position_text(stream_position), blocking_text(maximum_blocking_time));
  const auto stop = begin_wait();
  if (!stop) {
    close(false);
    return std::nullopt;
  }
  RealtimeClock& clock = *options_.clock;
  const bool bounded = maximum_blocking_time && *maximum_blocking_time > 0;
  const bool subscribe = !is_open_;
  if (subscribe && next_subscribe_at_) {
    const double remaining = *next_subscribe_at_ - clock.monotonic();
    if (remaining > 0) {
      QLOG_DEBUG("Pausing {} seconds before the next realtime subscription", remaining);
      // The caller's limit caps the pause: with 8 seconds left and a limit of 5 it waits 5, finds
      // the time not yet reached and returns nothing. Zero or no limit waits the full 8.
      clock.wait_unless_stopped(bounded ? std::min(remaining, *maximum_blocking_time) : remaining, *stop);
      if (stop->stop_requested() || clock.monotonic() < *next_subscribe_at_) {
        if (end_wait()) close(false);
        return std::nullopt;
      }
    }
  }
  // Taken after the pause, so that the pause does not make a quick attempt look long to
  // note_outcome.
  const double started = clock.monotonic();
  std::optional<RealtimeMessage> message;
  bool ended_at_callers_bound = false;
  if (subscribe) open();
  if (is_open_) {
    message = wait_for_message(subscribe, stream_position, maximum_blocking_time, *stop, ended_at_callers_bound);
  }
  // A close request wins even over a message that did arrive: the message is discarded and no
  // outcome is noted, so the pause stays as it was.
  if (end_wait()) {
    close(false);
    return std::nullopt;
  }
  note_outcome(ended_at_callers_bound                   ? Outcome::held
               : message == RealtimeMessage::NEW_CHANGE ? Outcome::new_change
                                                        : Outcome::other,
               started);
  return message;
}

void QuarnRealtime::open() {
  QLOG_DEBUG("Attempting to open new realtime server connection");
  // Known server details survive reconnects until close() drops them. Each early return below
  // leaves is_open_ false, so wait_or_pause skips the wait and notes an attempt without result.
  if (!server_) {
    QuarnResult result;
    try {
      result = api_->get_realtime_server();
    } catch (const std::exception& e) {
      QLOG_WARNING("Attempt to get realtime server was not successful: {}", e.what());
      return;
    }
    if (!result.is_success()) {
      QLOG_WARNING("Attempt to get realtime server was not successful: {}", result.to_string());
      return;
    }
    const auto member = [](const nlohmann::json& map, const char* key) {
      return map.is_object() && map.contains(key) ? map[key] : nlohmann::json();
    };
    const nlohmann::json entries = member(result.quarn_item_json(), "entries");
    const nlohmann::json entry = entries.is_array() && !entries.empty() ? entries[0] : nlohmann::json();
    const nlohmann::json url = member(entry, "url");
    const nlohmann::json timeout = member(entry, "retry_timeout");
    const nlohmann::json retries = member(entry, "max_retries");
    if (!url.is_string() || !timeout.is_number() || timeout.get<double>() <= 0 || !retries.is_number_integer() ||
        retries.get<std::int64_t>() < 0) {
      QLOG_WARNING("Attempt to get realtime server was not successful: unusable server entry {}", entry.dump());
      return;
    }
    const auto subscribe_url = notification_url(url.get<std::string>(), "subscribe");
    const auto check_url = notification_url(url.get<std::string>(), "check");
    if (!subscribe_url || !check_url) {
      QLOG_WARNING("Attempt to get realtime server was not successful: {} is not an https address",
                   sanitized_url(url.get<std::string>()));
      return;
    }
    server_ = Server{*subscribe_url, *check_url, timeout.get<double>()};
    maximum_retry_count_ = static_cast<int>(std::min<std::int64_t>(retries.get<std::int64_t>(), 1'000'000));
    // The copy serves the getters, which other threads may call; the waiting thread uses server_
    // itself without the lock.
    std::lock_guard lock(mutex_);
    published_server_ = server_;
  }
  is_open_ = true;
  connection_ = options_.session();
}

std::optional<RealtimeMessage> QuarnRealtime::wait_for_message(bool subscribe,
                                                               const std::optional<std::string>& stream_position,
                                                               std::optional<double> maximum_blocking_time,
                                                               const std::stop_token& stop,
                                                               bool& ended_at_callers_bound) {
  // Copied, because close() may reset server_ while url still refers to its text.
  const Server server = *server_;
  const std::string& url = subscribe ? server.subscribe_url : server.check_url;
  double timeout = server.maximum_connection_timeout;
  // The shorter limit applies: server 600 and caller 30 give 30 with callers_bound true; caller
  // 900 leaves 600 and false, as does zero or none.
  const bool callers_bound = maximum_blocking_time && *maximum_blocking_time != 0 && *maximum_blocking_time < timeout;
  if (callers_bound) timeout = *maximum_blocking_time;

  SessionRequest request;
  request.method = "GET";
  request.url = url;
  if (stream_position) request.params = {{"stream_position", *stream_position}};
  request.headers = {{"User-Agent", NetworkLayer::get_user_agent_string()}};
  // Rounded up to whole seconds and at least 1, so 0.2 becomes 1, and 2.3 becomes 3 instead of
  // being cut to 2.
  request.timeout = std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(timeout))));
  request.stop = stop;
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [key, value] : request.params) params[key] = value;
  QLOG_DEBUG("Attempting to subscribe/check realtime with url {} params {} timeout {}", sanitized_url(url),
             params.dump(), timeout);

  const auto other_failure = [&](std::string_view kind, std::string_view what) {
    // Refreshed before the next attempt, since send() looks the proxies up again for each request.
    options_.proxies->refresh_proxy_settings();
    QLOG_INFO("{} when performing call to realtime server {}. Exception: {}. Traceback: {}", kind, sanitized_url(url),
              what, current_stack_text());
    close(true);
    return std::nullopt;
  };
  HttpResponse response;
  try {
    // Only a subscribe goes through the backoff controller; a check on an open connection goes
    // straight to send(). Automatic retry is off, so another attempt comes only with a later
    // check_for_new_message.
    response = subscribe ? controller_.send_request_with_backoff(request, BackoffBudgetIdentifier::REALTIME,
                                                                 /*automatic_retry=*/false,
                                                                 /*requires_json_response=*/false, std::nullopt)
                         : send(request);
  } catch (const BackoffTimeout& e) {
    return other_failure(e.kind(), e.what());
  } catch (const HttpRequestAborted& e) {
    // return_immediately sets the close request and the stop in one lock hold, so end_wait is sure
    // to report it and wait_or_pause then drops the connection.
    if (stop.stop_requested()) return std::nullopt;  // closed on purpose: the caller closes
    return other_failure(e.kind(), e.what());
  } catch (const HttpTimeout&) {
    QLOG_DEBUG("timed out reading from {}", sanitized_url(url));
    // The caller's bound ended a wait the server was still holding: no connection failure, and
    // no failure of the subscribe either.
    ended_at_callers_bound = callers_bound;
    if (callers_bound && subscribe) backoff_->mark_operation_succeeded(BackoffBudgetIdentifier::REALTIME);
    // Either way the next call subscribes anew; after the caller's own limit it does so without a
    // pause, since that outcome counts as held.
    close(!callers_bound);
    return std::nullopt;
  } catch (const HttpRequestError& e) {
    return other_failure(e.kind(), e.what());
  } catch (const std::exception& e) {
    return other_failure("Exception", e.what());
  }
  QLOG_DEBUG("Got response from subscribe/check of realtime of {}: {} {}", sanitized_url(url), response.status,
             shortened(response.body));

  if (response.status != 200) {
    QLOG_WARNING("Received failure response from realtime. Status code: {:>}", response.status);
    close(false);
    return std::nullopt;
  }
  const auto content_type = response.header("Content-Type");
  if (!content_type || os::ascii_lower(*content_type).find("application/json") == std::string::npos) {
    QLOG_WARNING("Received 200 OK but content-type is not json: {:>}", content_type.value_or("<no-content-type>"));
    close(true);
    return std::nullopt;
  }
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) {
    QLOG_WARNING("Realtime json could not be parsed: {}", shortened(response.body));
    close(true);
    return std::nullopt;
  }
  if (!body.is_object() || body.empty() || !body.contains("message")) {
    QLOG_WARNING("Received 200 OK json response but unexpected content from realtime: {}", shortened(body.dump()));
    close(true);
    return std::nullopt;
  }
  const auto& word = body["message"];
  // Upper-casing lets "new_change" match the enumerator NEW_CHANGE. A word that matches none
  // counts as a connection failure.
  const auto message = word.is_string() ? enum_from_name<RealtimeMessage>(os::ascii_upper(word.get<std::string>())) : std::nullopt;
  if (!message) return other_failure("ValueError", fmt::format("{} is not a valid RealtimeMessage", word.dump()));
  // Only NEW_CHANGE keeps the connection open, so the next call uses the check address; after
  // other messages it closes without a failure and the next call subscribes again.
  if (*message != RealtimeMessage::NEW_CHANGE) {
    close(false);
  } else {
    consecutive_connection_failures_ = 0;  // an answer: the failures are no longer consecutive
  }
  return message;
}

HttpResponse QuarnRealtime::send(const SessionRequest& request) {
  SessionRequest attempt = request;
  attempt.proxy = options_.proxies->get_proxy_servers(request.url);
  auto connection = connection_;
  if (!connection) throw HttpConnectionError("The realtime connection is closed");
  return connection->request(attempt);
}

void QuarnRealtime::close(bool failure) {
  // close(false) ends the run of failures. With a maximum of 2, failures 1 and 2 keep the server
  // and the third (3 > 2) drops it, so the next open() asks for a new one. Count and maximum start
  // over, as the new server brings its own maximum.
  consecutive_connection_failures_ = failure ? consecutive_connection_failures_ + 1 : 0;
  is_open_ = false;
  if (consecutive_connection_failures_ > maximum_retry_count_) {
    server_.reset();
    maximum_retry_count_ = 0;
    consecutive_connection_failures_ = 0;
    std::lock_guard lock(mutex_);
    published_server_.reset();
  }
  connection_.reset();
}

std::optional<std::stop_token> QuarnRealtime::begin_wait() {
  std::lock_guard lock(mutex_);
  // A request made while no wait was running is consumed here and cancels this one wait, so an
  // interruption that comes just before the wait is not lost.
  if (std::exchange(close_requested_, false)) return std::nullopt;
  wait_in_progress_.emplace();
  return wait_in_progress_->get_token();
}

// Tells whether a close was requested during the wait and forgets it, so one request ends one
// wait, not two.
bool QuarnRealtime::end_wait() {
  std::lock_guard lock(mutex_);
  wait_in_progress_.reset();
  return std::exchange(close_requested_, false);
}

void QuarnRealtime::return_immediately() {
  std::lock_guard lock(mutex_);
  // These steps share the lock with begin_wait and end_wait: the request meets either a running
  // wait, which is stopped, or none, and is then kept for the next begin_wait.
  close_requested_ = true;
  is_open_ = false;  // the long-poll thread drops the connection as it consumes the request
  if (wait_in_progress_) wait_in_progress_->request_stop();
}

void QuarnRealtime::note_outcome(Outcome outcome, double started) {
  const double now = options_.clock->monotonic();
  if (outcome == Outcome::interrupted) return;
  // An attempt that brought a change, was held to the caller's limit or lasted at least
  // quick_outcome clears the pause.
  if (outcome == Outcome::new_change || outcome == Outcome::held || now - started >= options_.quick_outcome) {
    pause_ = options_.first_pause;
    next_subscribe_at_.reset();
    return;
  }
  // Each quick attempt without result doubles the pause up to longest_pause: starting at 1 with a
  // longest of 5, the pauses are 1, 2, 4, 5, 5.
  next_subscribe_at_ = now + pause_;
  pause_ = std::min(pause_ * 2, options_.longest_pause);
}

// Reads the published copy under the lock and returns the text by value, so it stays valid when
// close() drops the server.
std::string QuarnRealtime::subscribe_url() const {
  std::lock_guard lock(mutex_);
  return published_server_ ? published_server_->subscribe_url : std::string();
}

std::string QuarnRealtime::check_url() const {
  std::lock_guard lock(mutex_);
  return published_server_ ? published_server_->check_url : std::string();
}

std::optional<double> QuarnRealtime::maximum_connection_timeout() const {
  std::lock_guard lock(mutex_);
  if (!published_server_) return std::nullopt;
  return published_server_->maximum_connection_timeout;
}

std::optional<DebugMap> QuarnRealtime::_debug_get_subcomponents() const {
  const auto timeout = maximum_connection_timeout();
  return DebugMap{{"_is_open", is_open()},
                  {"_subscribe_url", sanitized_url(subscribe_url())},
                  {"_check_url", sanitized_url(check_url())},
                  {"_maximum_connection_timeout_in_seconds", timeout ? DebugValue(*timeout) : DebugValue()}};
}

std::optional<DebugMap> QuarnRealtime::_debug_are_subcomponents_dirty() const {
  // Only an open connection counts as dirty; known addresses and the timeout do not.
  return DebugMap{{"_is_open", is_open()},
                  {"_subscribe_url", false},
                  {"_check_url", false},
                  {"_maximum_connection_timeout_in_seconds", false}};
}

}  // namespace quarn
