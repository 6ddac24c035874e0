/*
 * Runs a local HTTPS service whose data, faults and timing the owning program can steer directly.
 * For a request, plan_body() first sets a body limit from the head; handle() then logs it, checks
 * the User-Agent, takes a matching fault rule and passes it to Router::dispatch(), which
 * authenticates the caller and runs the route's handler. The answer travels back through a
 * DispatchChannel, where the fault and the logged status are applied. The LocalService methods
 * work on the same state, log and fault script without going through HTTP, and settings shared
 * with request handling are guarded by the Impl mutex.
 */
#include "local_service/local_service.h"

#include <algorithm>
#include <iostream>

#include "local_service/local_service_impl.h"
#include "local_service/private_files.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// Works on its own copy, so callers may pass header or body text they still need. The casts matter
// because std::isspace is undefined for negative char values, which bytes of non-ASCII text can
// have.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Applies a fault that changes (or replaces after carrying out) the answer, and notes the status
// in the request log.
class DispatchChannel : public ReplyChannel {
 public:
  // The rule arriving here is one that handle() did not already answer itself: it either modifies
  // the handler's answer or replaces it after the handler has run. An empty rule makes this a
  // plain pass-through that logs the status.
  DispatchChannel(std::shared_ptr<ReplyChannel> inner, RequestLog* log, std::uint64_t sequence,
                  std::optional<FaultRule> rule, std::string path, FaultScript* faults)
      : inner_(std::move(inner)),
        log_(log),
        sequence_(sequence),
        rule_(std::move(rule)),
        path_(std::move(path)),
        faults_(faults) {}

  // Dispatch errors and the 404 from handle() come through here too, so they are subject to the
  // same fault and logging as a handler's own answer.
  void send(HttpResponse response) override {
    if (rule_) {
      // The handler's answer is dropped here, but whatever it changed in the service state stays
      // changed. The client sees a failure for work that was carried out.
      if (rule_->replaces_answer()) response = FaultScript::answer(*rule_, path_);
      else FaultScript::modify(*rule_, response);
    }
    // Logged after the fault is applied and before any hold, so the log shows the status the
    // client is to get, even while the answer is still held back.
    if (log_) log_->set_status(sequence_, response.status);
    if (rule_ && rule_->hold && faults_ != nullptr) {
      // The closure owns the inner channel and the response, so a held answer does not depend on
      // this object staying alive. It is mutable because the response is moved out when it is
      // finally sent.
      faults_->hold([inner = inner_, response = std::move(response)]() mutable { inner->send(std::move(response)); });
      return;
    }
    inner_->send(std::move(response));
  }
  void set_abandon_handler(std::function<void()> handler) override { inner_->set_abandon_handler(std::move(handler)); }
  bool abandoned() const override { return inner_->abandoned(); }

 private:
  std::shared_ptr<ReplyChannel> inner_;
  // The log and fault pointers are not owned. They point at members of the Impl that created the
  // channel, so that Impl must outlive it. The log is null for control requests, which are not
  // recorded.
  RequestLog* log_;
  std::uint64_t sequence_;
  std::optional<FaultRule> rule_;
  std::string path_;
  FaultScript* faults_;
};

}  // namespace

// Accepts exactly three parts separated by two semicolons. With product "Sync", the text
// "Sync/1.2;Linux/6.1;x86/64bit" passes, while a missing part or a third semicolon fails. Nothing
// is trimmed and the comparison is case-sensitive.
bool is_client_user_agent(std::string_view user_agent, std::string_view product) {
  auto first = user_agent.find(';');
  if (first == std::string_view::npos) return false;
  auto second = user_agent.find(';', first + 1);
  if (second == std::string_view::npos || user_agent.find(';', second + 1) != std::string_view::npos) return false;
  std::string_view application = user_agent.substr(0, first);
  std::string_view os = user_agent.substr(first + 1, second - first - 1);
  std::string_view processor = user_agent.substr(second + 1);

  // The size test comes first so that the index at product.size() is in range and at least one
  // character follows the slash. For "Sync", "Sync/" has size 5, which is not above 4 + 1, and is
  // refused; "Sync/1/2" fails on its second slash.
  if (application.size() <= product.size() + 1 || application.substr(0, product.size()) != product ||
      application[product.size()] != '/' || application.find('/', product.size() + 1) != std::string_view::npos) {
    return false;
  }
  auto slash = os.find('/');
  // Both sides of the first slash must be non-empty: "/6.1", "Linux" and "Linux/" are all refused.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == os.size()) return false;
  auto ends_with = [&](std::string_view suffix) {
    // The size comparison must come first; otherwise the subtraction would wrap around for a short
    // text and substr would throw.
    return processor.size() >= suffix.size() && processor.substr(processor.size() - suffix.size()) == suffix;
  };
  return ends_with("/64bit") || ends_with("/32bit");
}

// ---- Call and Router

Id Call::param_id(std::size_t index) const { return parse_id(params.at(index)); }

// A blank body counts as an empty object, so handlers can look up optional keys without a special
// case. Broken JSON and valid JSON of another kind, such as [1], both end in a 400.
nlohmann::json Call::json_body() const {
  if (trim(request.body).empty()) return nlohmann::json::object();
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception&) {
    throw ApiError(400, "bad_request", "Could not parse the JSON body");
  }
  if (!body.is_object()) throw ApiError(400, "bad_request", "The JSON body is not an object");
  return body;
}

// Tells "no selection" from a selection: an absent or blank parameter gives nullopt, while "id,
// name,,id" gives the set of id and name. A text of commas alone gives an empty set, not nullopt.
FieldSet Call::fields() const {
  auto text = request.param("fields");
  if (!text || trim(*text).empty()) return std::nullopt;
  std::set<std::string> out;
  std::size_t start = 0;
  // The bound includes text->size() so that a trailing comma is handled like any other: for "a,"
  // the last round starts at 2, reads an empty name and moves start to 3, which ends the loop.
  while (start <= text->size()) {
    auto end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    std::string name = trim(text->substr(start, end - start));
    if (!name.empty()) out.insert(name);
    start = end + 1;
  }
  return out;
}

// Reads the expected sync states from a JSON header. A missing or blank header leaves all three
// conditions unset, whereas a malformed one is a 400, so that a client's condition is not silently
// dropped.
SyncPreconditions Call::preconditions() const {
  SyncPreconditions pre;
  auto header = request.header("QuarnSync");
  if (!header || trim(*header).empty()) return pre;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*header);
  } catch (const nlohmann::json::exception&) {
    throw ApiError(400, "bad_request", "The QuarnSync header is not JSON");
  }
  if (!j.is_object()) throw ApiError(400, "bad_request", "The QuarnSync header is not a JSON object");
  // Brings both accepted forms to one: "synced" and ["synced"] give the same list. An absent key
  // gives nullopt, which differs from an empty list; a null or a number is refused.
  auto read = [&](const char* key) -> std::optional<std::vector<std::string>> {
    // This test has to precede j[key], because operator[] on a non-const JSON object would insert
    // a null under a missing key.
    if (!j.contains(key)) return std::nullopt;
    const auto& v = j[key];
    std::vector<std::string> states;
    if (v.is_string()) {
      states.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      for (const auto& s : v) {
        if (!s.is_string()) throw ApiError(400, "bad_request", std::string("QuarnSync ") + key + " must hold texts");
        states.push_back(s.get<std::string>());
      }
    } else {
      throw ApiError(400, "bad_request", std::string("QuarnSync ") + key + " must be a text or a list");
    }
    // Checked against the fixed set of names so that a misspelt state is reported rather than
    // becoming a condition that no folder can meet.
    for (const auto& s : states) {
      if (s != "synced" && s != "partially_synced" && s != "not_synced") {
        throw ApiError(400, "bad_request", "Unknown sync state " + s);
      }
    }
    return states;
  };
  pre.target = read("target_sync_state");
  pre.parent = read("parent_sync_state");
  pre.destination = read("destination_sync_state");
  return pre;
}

// Empty segments are dropped, so "/files//12/" and "files/12" both become files, 12. Routes and
// request paths go through this same function, which is what makes their segments comparable.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Registration order counts: both find() and dispatch() take the first route that fits, so a
// literal pattern must be added before a "{}" pattern of the same length that would also match it.
void Router::add(const std::string& method, const std::string& pattern, bool needs_token, Handler handler,
                 BodyRule body_rule) {
  routes_.push_back(Route{method, split_path(pattern), needs_token, std::move(handler), std::move(body_rule)});
}

// Compares segment by segment, with "{}" standing for any one segment; the captured texts are
// appended in path order. After a mismatch params may hold some captures already, so callers need
// a fresh vector for each route, as dispatch() uses. It may be null when only the match matters.
bool Router::matches(const Route& route, const std::vector<std::string>& segments, std::vector<std::string>* params) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route.segments[i] == "{}") {
      if (params) params->push_back(segments[i]);
    } else if (route.segments[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// Picks the same route that dispatch() will pick, so plan_body() can judge a request from its
// head. Returns null both for an unknown path and for a known path with another method. The
// pointer refers into routes_, so adding a route may invalidate it.
const Router::Route* Router::find(const std::string& method, const std::string& path) const {
  auto segments = split_path(path);
  for (const auto& route : routes_) {
    if (iequals(route.method, method) && matches(route, segments, nullptr)) return &route;
  }
  return nullptr;
}

HttpResponse error_response(const ApiError& error) {
  nlohmann::json body = {{"type", "error"},
                         {"status", error.status},
                         {"code", error.code},
                         {"help_url", "https://developer.quarn.local/docs/errors"},
                         {"message", error.what()},
                         {"request_id", random_hex(8)}};
  if (!error.context_info.is_null()) body["context_info"] = error.context_info;
  // Written last, so an extra entry with the name of a standard field replaces that field.
  for (const auto& [k, v] : error.extra.items()) body[k] = v;
  return HttpResponse::json(error.status, body);
}

// OAuth clients expect the error and error_description pair of that protocol, so this does not
// share the body layout of error_response().
HttpResponse oauth_error_response(const OAuthError& error) {
  return HttpResponse::json(error.status, {{"error", error.error}, {"error_description", error.what()}});
}

// The reason is carried in the WWW-Authenticate header and the body stays empty. A request without
// credentials gets the bare challenge with no error attribute, as the bearer token standard
// advises; the other two cases differ in their description.
HttpResponse unauthorized_response(AuthFailure failure) {
  HttpResponse r = HttpResponse::empty(401);
  switch (failure) {
    case AuthFailure::missing:
      r.set_header("WWW-Authenticate", "Bearer realm=\"Service\"");
      break;
    case AuthFailure::invalid:
      r.set_header("WWW-Authenticate",
                   "Bearer realm=\"Service\", error=\"invalid_token\", error_description=\"The access token provided "
                   "is invalid.\"");
      break;
    case AuthFailure::expired:
      r.set_header("WWW-Authenticate",
                   "Bearer realm=\"Service\", error=\"invalid_token\", error_description=\"The access token provided "
                   "has expired.\"");
      break;
  }
  return r;
}

// Returns true once a route or the 405 has dealt with the request, and false if no pattern fits
// the path, in which case nothing was sent and the caller must answer. A handler that has already
// sent its answer must not throw, since each catch below sends one as well.
bool Router::dispatch(ServiceState& state, HttpRequest& request, const std::shared_ptr<ReplyChannel>& reply) const {
  auto segments = split_path(request.path);
  bool path_known = false;
  for (const auto& route : routes_) {
    std::vector<std::string> params;
    if (!matches(route, segments, &params)) continue;
    // Remembered before the method is compared, so that a known path with the wrong method ends in
    // 405 rather than 404. The search goes on because a later route may have the same path with
    // the right method.
    path_known = true;
    if (!iequals(route.method, request.method)) continue;
    Call call{request, reply, std::move(params), Principal{}};
    try {
      if (route.needs_token) {
        auto who = state.accounts().authenticate(request.header("Authorization"));
        if (auto* failure = std::get_if<AuthFailure>(&who)) {
          // Authentication fails before the handler is called, so a refused request has no effect
          // on the items.
          reply->send(unauthorized_response(*failure));
          return true;
        }
        call.principal = std::get<Principal>(who);
      }
      route.handler(call);
    } catch (const ApiError& e) {
      reply->send(error_response(e));
    } catch (const OAuthError& e) {
      // The JSON and service errors must stay ahead of std::exception, because the first catch
      // that fits wins and nlohmann's exceptions derive from it. A handler can therefore read a
      // body field of the wrong type and leave the 400 to dispatch().
      reply->send(oauth_error_response(e));
    } catch (const nlohmann::json::exception& e) {
      reply->send(error_response(ApiError(400, "bad_request", std::string("Malformed request: ") + e.what())));
    } catch (const std::exception& e) {
      // The details go to stderr; the client gets a fixed text.
      std::cerr << "quarn-local-service: " << request.method << " " << request.path << " failed: " << e.what() << "\n";
      reply->send(error_response(ApiError(500, "internal_server_error", "Internal Server Error")));
    }
    return true;
  }
  if (path_known) {
    reply->send(error_response(ApiError(405, "method_not_allowed", "Method Not Allowed")));
    return true;
  }
  return false;
}

// ---- Impl

LocalService::Impl::Impl(LocalServiceOptions o) : options(std::move(o)) {
  if (options.data_dir) open_data_folder(*options.data_dir);
  state = std::make_unique<ServiceState>(options.data_dir, options.state);
  for (const auto& [id, secret] : options.clients) state->accounts().add_client(id, secret);
  // With a data folder the identity can be loaded again on the next run, so clients may go on
  // trusting the same CA; without one a new identity is made each time.
  identity = options.data_dir ? TlsIdentity::load_or_create(*options.data_dir) : TlsIdentity::create();
  control_key = random_token(32);
  server = std::make_unique<HttpServer>(
      identity, [this](HttpRequest&& request, const std::shared_ptr<ReplyChannel>& reply) {
        handle(std::move(request), reply);
      },
      [this](const HttpRequest& head) { return plan_body(head); }, options.io_threads, options.limits);
  // The wait is capped at 900 ms per second of the advertised timeout, that is 90 percent: with
  // retry_timeout_seconds at 600 the cap is 540 seconds, and a shorter reconnect_after wins.
  notifier = std::make_unique<Notifier>(
      [this](std::chrono::milliseconds delay, std::function<void()> task) {
        return server->schedule(delay, std::move(task));
      },
      [this](Id user, const std::string& stream_type, std::int64_t position) {
        return state->events().position_state(user, stream_type, std::to_string(position));
      },
      // A quiet poll answers "reconnect" before the read timeout the look-up advertises runs out.
      std::min(options.reconnect_after, std::chrono::milliseconds(options.retry_timeout_seconds * 900L)));
  // Set after the notifier exists, because the listener dereferences it on every event notice.
  state->set_event_listener([this](const std::vector<EventNotice>& notices) { notifier->on_events(notices); });
  add_oauth_routes();
  add_item_routes();
  add_upload_routes();
  add_event_routes();
  add_application_routes();
  add_control_routes();
}

// Takes the port from the server rather than from the options, which is why start() works out the
// URL only after the server has started.
std::string LocalService::Impl::base_url() const {
  return "https://" + options.host + ":" + std::to_string(server->port()) + "/";
}

// The base URL for uploads that is given to clients. A host set through set_upload_host() replaces
// the configured one but the port stays the same; with no such host this is base_url().
std::string LocalService::Impl::handed_out_upload_base() const {
  std::string host;
  {
    // Held just long enough to copy the host, so the URL is built outside the lock.
    std::lock_guard lock(mutex);
    host = upload_host;
  }
  if (host.empty()) return base_url();
  return "https://" + host + ":" + std::to_string(server->port()) + "/";
}

// Decides from the head alone how large a body may be. The refusal is prepared here as well, and a
// route's own body rule runs last so that it can adjust the plan already filled in.
BodyPlan LocalService::Impl::plan_body(const HttpRequest& head) const {
  BodyPlan plan;
  plan.too_large = error_response(ApiError(413, "request_entity_too_large", "The request body is too large"));
  plan.limit = options.max_request_body;
  const Router::Route* route = routes.find(head.method, head.path);
  const bool carries_no_body = iequals(head.method, "GET") || iequals(head.method, "HEAD") ||
                               iequals(head.method, "DELETE");
  // Without a route, or without even the form of a credential, the request is refused whatever
  // it sends: no point in taking a large body first.
  const bool no_credential = route && route->needs_token && !bearer_token(head.header("Authorization"));
  if (!route || carries_no_body || no_credential) {
    plan.limit = kSmallBody;
    return plan;
  }
  if (route->body_rule) route->body_rule(head, plan);
  return plan;
}

void LocalService::Impl::handle(HttpRequest&& request, const std::shared_ptr<ReplyChannel>& reply) {
  // Control paths bypass the log, the User-Agent check and the fault script, so steering the
  // service neither shows up in the recorded traffic nor falls victim to a fault it has set. The
  // rfind with position 0 is a prefix test.
  const bool control = request.path.rfind("/_control/", 0) == 0;
  std::uint64_t sequence = control ? 0 : log.record(request);
  if (options.log_requests) {
    std::cerr << "quarn-local-service: " << request.method << " " << request.path
              << (request.query_string.empty() ? "" : "?") << request.query_string << "\n";
  }
  if (!control) {
    auto agent = request.header("User-Agent");
    if (!agent || !is_client_user_agent(*agent, options.user_agent_product)) {
      // Counted even if such requests are let through, so counters() can reveal them. A refusal
      // returns before faults.take(), so it does not use a fault meant for a proper request.
      ++bad_user_agents;
      if (options.require_user_agent) {
        auto response = error_response(ApiError(400, "bad_request", "The User-Agent does not name the client"));
        log.set_status(sequence, response.status);
        reply->send(std::move(response));
        return;
      }
    }
  }
  std::optional<FaultRule> rule;
  if (!control) rule = faults.take(request.method, request.path, request.query_string, request.body);
  // A replacing rule without after_handling is answered here and the handler does not run, so the
  // state stays as it was. Other rules travel on inside the DispatchChannel.
  if (rule && rule->replaces_answer() && !rule->after_handling) {
    HttpResponse response = FaultScript::answer(*rule, request.path);
    log.set_status(sequence, response.status);
    if (rule->hold) {
      faults.hold([reply, response = std::move(response)]() mutable { reply->send(std::move(response)); });
      return;
    }
    reply->send(std::move(response));
    return;
  }
  // Shared ownership lets a handler keep the channel and answer later, as a long poll does. The
  // log is withheld for control requests, whose sequence of 0 is just a placeholder.
  auto channel =
      std::make_shared<DispatchChannel>(reply, control ? nullptr : &log, sequence, std::move(rule), request.path,
                                        &faults);
  if (!routes.dispatch(*state, request, channel)) {
    channel->send(error_response(ApiError(404, "not_found", "Not Found")));
  }
}

// ---- LocalService

LocalService::LocalService(LocalServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Relies on stop() doing nothing when the service was not started or has already been stopped.
LocalService::~LocalService() { stop(); }

void LocalService::start() {
  if (impl_->running) return;
  impl_->server->start(impl_->options.host, impl_->options.port);
  // Set only after the server has started, so if that throws, the service still counts as stopped
  // and start() can be called again.
  impl_->running = true;
  impl_->state->set_base_url(impl_->base_url());
  if (impl_->options.data_dir) {
    // Mode 0600 keeps the key readable by the file's owner alone, since it opens the control
    // routes.
    write_file_atomically(*impl_->options.data_dir / "control.key", impl_->control_key + "\n", 0600);
  }
}

void LocalService::stop() {
  if (!impl_->running) return;
  impl_->running = false;
  // Waiting polls are cancelled and held answers released before the server stops, while it can
  // still carry those answers.
  impl_->notifier->cancel_all();
  impl_->faults.release_held();
  impl_->server->stop();
}

std::uint16_t LocalService::port() const { return impl_->server->port(); }
std::string LocalService::base_url() const { return impl_->base_url(); }
std::string LocalService::api_url() const { return base_url() + "2.0/"; }
// Built on base_url(), so the host from set_upload_host() does not appear here.
std::string LocalService::upload_url() const { return base_url() + "api/2.0/"; }
std::string LocalService::ca_certificate_pem() const { return impl_->identity.ca_certificate_pem; }

// Empty when there is no data folder; write_ca_file() then puts the certificate wherever the
// caller wants it.
std::filesystem::path LocalService::ca_file() const {
  return impl_->options.data_dir ? *impl_->options.data_dir / "ca.pem" : std::filesystem::path();
}

void LocalService::write_ca_file(const std::filesystem::path& path) const {
  write_file_atomically(path, impl_->identity.ca_certificate_pem, 0644);
}

std::string LocalService::control_key() const { return impl_->control_key; }
ServiceState& LocalService::state() { return *impl_->state; }

Id LocalService::add_user(const std::string& login, const std::string& password, const std::string& name) {
  return impl_->state->accounts().add_user(login, password, name);
}

// Throws std::invalid_argument for an unknown login, and so do the methods here that take a login
// and look it up through this one.
Id LocalService::user_id(const std::string& login) {
  auto u = impl_->state->accounts().find_user(login);
  if (!u) throw std::invalid_argument("no user " + login);
  return u->id;
}

TokenGrant LocalService::issue_tokens(const std::string& login, const std::string& client_id) {
  return impl_->state->accounts().grant_for_user(user_id(login), client_id);
}

void LocalService::expire_access_token(const std::string& token) { impl_->state->accounts().expire_access_token(token); }
void LocalService::expire_access_tokens(const std::string& login) {
  impl_->state->accounts().expire_access_tokens_of(user_id(login));
}
void LocalService::set_device_pinning(const std::string& login, bool enabled, int max_devices) {
  impl_->state->accounts().set_device_pinning(user_id(login), enabled, max_devices);
}

void LocalService::auto_approve(const std::string& login) {
  std::lock_guard lock(impl_->mutex);
  impl_->auto_approve_login = login;
}

// Both texts change under one lock, so a reader holding the mutex cannot see a new code with an
// old description.
void LocalService::set_authorize_error(const std::string& code, const std::string& description) {
  std::lock_guard lock(impl_->mutex);
  impl_->authorize_error = code;
  impl_->authorize_error_description = description;
}

nlohmann::json LocalService::create_folder(Id actor, Id parent, const std::string& name) {
  return impl_->state->items().create_folder(actor, parent, name, std::nullopt, {}, std::nullopt);
}

// The content has to be staged first, since the upload request refers to the staged result. The
// item layer answers with a collection, of which the single new entry is returned.
nlohmann::json LocalService::upload_file(Id actor, Id parent, const std::string& name, const std::string& content) {
  UploadRequest upload_request;
  upload_request.content = impl_->state->contents().stage(content);
  return impl_->state->items().upload_new_file(actor, parent, name, upload_request, {})["entries"][0];
}

nlohmann::json LocalService::upload_version(Id actor, Id file, const std::string& content) {
  UploadRequest upload_request;
  upload_request.content = impl_->state->contents().stage(content);
  return impl_->state->items().upload_new_version(actor, file, std::nullopt, upload_request, std::nullopt, {})["entries"][0];
}

namespace {
// Files and folders have separate update and delete calls, so the kind is looked up first. An
// unknown item throws the ApiError directly to the calling program, as there is no dispatch()
// around it here.
bool is_folder(ServiceState& state, Id item) {
  auto row = state.items().find_item(item);
  if (!row) throw ApiError(404, "not_found", "Not Found");
  return row->is_folder();
}
}  // namespace

nlohmann::json LocalService::rename(Id actor, Id item, const std::string& new_name) {
  nlohmann::json body = {{"name", new_name}};
  return is_folder(*impl_->state, item) ? impl_->state->items().update_folder(actor, item, body, std::nullopt, {}, std::nullopt)
                                        : impl_->state->items().update_file(actor, item, body, std::nullopt, {}, std::nullopt);
}

// A move is an update of the parent, with the id sent as text: parent 42 becomes {"parent": {"id":
// "42"}}.
nlohmann::json LocalService::move(Id actor, Id item, Id new_parent) {
  nlohmann::json body = {{"parent", {{"id", std::to_string(new_parent)}}}};
  return is_folder(*impl_->state, item) ? impl_->state->items().update_folder(actor, item, body, std::nullopt, {}, std::nullopt)
                                        : impl_->state->items().update_file(actor, item, body, std::nullopt, {}, std::nullopt);
}

void LocalService::trash(Id actor, Id item) {
  if (is_folder(*impl_->state, item)) impl_->state->items().delete_folder(actor, item, true, std::nullopt, {});
  else impl_->state->items().delete_file(actor, item, std::nullopt, {});
}

void LocalService::restore(Id actor, Id item) { impl_->state->items().restore(actor, item); }
void LocalService::purge(Id actor, Id item) { impl_->state->items().purge(actor, item); }
void LocalService::lock(Id actor, Id file, bool prevent_download) {
  impl_->state->items().set_lock(actor, file, true, prevent_download);
}
void LocalService::unlock(Id actor, Id file) { impl_->state->items().set_lock(actor, file, false); }
nlohmann::json LocalService::share(Id actor, Id item) { return impl_->state->items().create_shared_link(actor, item); }

Id LocalService::collaborate(Id owner, Id folder, Id user, const std::string& role, const std::string& status) {
  return impl_->state->items().collaborate(owner, folder, "user", user, role, status);
}

void LocalService::set_sync_state(Id user, Id folder, const std::string& state) {
  impl_->state->items().set_sync_state(user, folder, state);
}

std::optional<Id> LocalService::find(Id user, const std::string& path) { return impl_->state->items().find_path(user, path); }

void LocalService::append_control_entry(Id user, const std::string& start_time, std::int64_t window_seconds) {
  impl_->state->events().append_control_entry(user, start_time, window_seconds);
}

void LocalService::append_raw_entry(Id user, const nlohmann::json& entry, bool in_sync) {
  impl_->state->events().append_raw_entry(user, in_sync, entry);
}

void LocalService::declare_out_of_date() {
  // Must come before the recheck, which would otherwise judge the waiting polls by the old state.
  impl_->state->events().declare_out_of_date();
  impl_->notifier->recheck();  // polls waiting at a position now too old hear out_of_date
}
void LocalService::set_notifier_mode(NotifierMode mode) { impl_->notifier->set_mode(mode); }

void LocalService::set_upload_host(std::string host) {
  std::lock_guard lock(impl_->mutex);
  impl_->upload_host = std::move(host);
}
void LocalService::set_reconnect_after(std::chrono::milliseconds delay) { impl_->notifier->set_reconnect_after(delay); }
std::size_t LocalService::waiting_long_polls() const { return impl_->notifier->waiting(); }

int LocalService::add_fault(FaultRule rule) { return impl_->faults.add(std::move(rule)); }
void LocalService::remove_fault(int id) { impl_->faults.remove(id); }
void LocalService::clear_faults() { impl_->faults.clear(); }
std::size_t LocalService::held_answers() const { return impl_->faults.held(); }
std::size_t LocalService::release_held_answers(std::size_t at_most) { return impl_->faults.release_held(at_most); }
void LocalService::go_offline() { impl_->server->set_offline(true); }
void LocalService::go_online() { impl_->server->set_offline(false); }
std::vector<LoggedRequest> LocalService::requests() const { return impl_->log.entries(); }
void LocalService::clear_requests() { impl_->log.clear(); }

bool LocalService::wait_for_request(const std::function<bool(const LoggedRequest&)>& predicate,
                                    std::chrono::milliseconds timeout) const {
  return impl_->log.wait_for(predicate, timeout);
}

// Combines the server's figures with the User-Agent count kept by handle(). The two are read one
// after the other, so under load they may not describe the same instant.
ServiceCounters LocalService::counters() const {
  auto c = impl_->server->counters();
  ServiceCounters out;
  out.connections = c.connections;
  out.tls_handshakes = c.tls_handshakes;
  out.requests = c.requests;
  out.open_connections = c.open_connections;
  out.peak_connections = c.peak_connections;
  out.bad_user_agents = impl_->bad_user_agents.load();
  out.refused_connections = c.refused_connections;
  out.evicted_connections = c.evicted_connections;
  out.timed_out_connections = c.timed_out_connections;
  out.accept_pauses = c.accept_pauses;
  return out;
}

// Returns a copy made under the lock, so the caller can go through it while requests are still
// being handled.
std::vector<nlohmann::json> LocalService::metric_batches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->metrics;
}

void LocalService::set_listing_options(ListingOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->listing_options = options;
}

void LocalService::set_releases(std::vector<Release> releases) { impl_->state->app_data().set_releases(std::move(releases)); }

// Adding a name again replaces its bytes, but a holder of the earlier pointer keeps the old
// content. The map uses the plain name and only the URL is encoded. base_url() is called under the
// mutex, so it must not take that mutex itself.
std::string LocalService::add_download(const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->downloads[name] = std::make_shared<const std::string>(std::move(bytes));
  return base_url() + "_downloads/" + url_encode(name);
}

}  // namespace quarn::local_service
