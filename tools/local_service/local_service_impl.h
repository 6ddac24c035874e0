// Internals of LocalService shared by its sources: the request router and the endpoint groups.
// Not part of the library's interface.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_service/local_service.h"
#include "local_service/tls_identity.h"

namespace quarn::local_service {

// One request on its way through a route.
struct Call {
  HttpRequest& request;
  const std::shared_ptr<ReplyChannel>& reply;
  std::vector<std::string> params;  // the path segments matched by "{}"
  Principal principal;              // set on routes that need a bearer token

  void send(HttpResponse response) const { reply->send(std::move(response)); }
  Id param_id(std::size_t index) const;
  // The signed-in user; 404 not_found for a token without one (an application token).
  Id user() const {
    if (principal.user_id == 0) throw ApiError(404, "not_found", "This token has no user");
    return principal.user_id;
  }
  // The request body as a JSON object whatever its content type ({} when empty); 400 when it is
  // malformed or not an object.
  nlohmann::json json_body() const;
  FieldSet fields() const;
  SyncPreconditions preconditions() const;
  std::optional<std::string> if_match() const { return request.header("If-Match"); }
};

class Router {
 public:
  using Handler = std::function<void(Call&)>;
  // Adjusts the plan of a request's body from its head (a route that streams its body, or takes
  // more than the usual size).
  using BodyRule = std::function<void(const HttpRequest& head, BodyPlan& plan)>;
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool needs_token;
    Handler handler;
    BodyRule body_rule;
  };

  void add(const std::string& method, const std::string& pattern, bool needs_token, Handler handler,
           BodyRule body_rule = {});
  // The route of the request's method and path, or nothing.
  const Route* find(const std::string& method, const std::string& path) const;
  // Answers the request through its route; false when no route has its path.
  bool dispatch(ServiceState& state, HttpRequest& request, const std::shared_ptr<ReplyChannel>& reply) const;

 private:
  // Matches `segments` against the route's pattern; the "{}" segments go to `params`.
  static bool matches(const Route& route, const std::vector<std::string>& segments, std::vector<std::string>* params);
  std::vector<Route> routes_;
};

// Bodies of requests that carry none, or that lack the credential their endpoint needs, may take at
// most this much.
inline constexpr std::uint64_t kSmallBody = 64 * 1024;

HttpResponse error_response(const ApiError& error);
HttpResponse oauth_error_response(const OAuthError& error);
HttpResponse unauthorized_response(AuthFailure failure);
std::vector<std::string> split_path(const std::string& path);

struct LocalService::Impl {
  explicit Impl(LocalServiceOptions o);

  void handle(HttpRequest&& request, const std::shared_ptr<ReplyChannel>& reply);
  // How the body of a request is taken, from its head (called on an I/O thread).
  BodyPlan plan_body(const HttpRequest& head) const;

  // Endpoint groups (one source each).
  void add_oauth_routes();
  void add_item_routes();
  void add_upload_routes();
  void add_event_routes();
  void add_application_routes();
  void add_control_routes();
  HttpResponse listing_page(const Call& call);

  std::string base_url() const;
  // The stored settings record ("settings": the answer of apps/me/settings, and the public half
  // of the log uploader's signing key), made at first use. Call with `mutex` held.
  nlohmann::json stored_application_settings();
  // Sets (null: removes) the override block of one client id; "default" merges into the defaults.
  // Takes `mutex`; std::invalid_argument on a bad argument.
  void set_client_settings(const std::string& client_id, nlohmann::json overrides);

  LocalServiceOptions options;
  std::unique_ptr<ServiceState> state;
  TlsIdentity identity;
  std::string control_key;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<Notifier> notifier;
  FaultScript faults;
  RequestLog log;
  Router routes;
  bool running = false;
  std::atomic<std::uint64_t> bad_user_agents{0};

  mutable std::mutex mutex;  // guards the members below
  std::vector<nlohmann::json> metrics;
  std::map<std::string, std::shared_ptr<const std::string>> downloads;  // served without a copy
  std::string auto_approve_login;
  std::string authorize_error;
  std::string authorize_error_description;
  ListingOptions listing_options;
  // Listings being paged, by cursor: the snapshot taken at the first page (the newest few kept).
  std::map<std::string, std::shared_ptr<const nlohmann::json>> listing_snapshots;
  std::uint64_t next_listing_cursor = 1;
  // The upload addresses the preflights handed out, by session token: what the upload must be for
  // ("new" or the file's id). An upload to one takes it; a token not handed out, or used before,
  // is refused.
  std::map<std::string, std::string> upload_sessions;
  // The host name of the upload addresses the preflights hand out; empty: the listening address.
  std::string upload_host;

  // The base of the upload addresses the preflights hand out ("https://host:P/"). Takes `mutex`.
  std::string handed_out_upload_base() const;
};

}  // namespace quarn::local_service
