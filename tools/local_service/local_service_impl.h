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
  // The request body as JSON whatever its content type ({} when empty); 400 when malformed.
  nlohmann::json json_body() const;
  FieldSet fields() const;
  SyncPreconditions preconditions() const;
  std::optional<std::string> if_match() const { return request.header("If-Match"); }
};

class Router {
 public:
  using Handler = std::function<void(Call&)>;
  void add(const std::string& method, const std::string& pattern, bool needs_token, Handler handler);
  // Answers the request through its route; false when no route has its path.
  bool dispatch(ServiceState& state, HttpRequest& request, const std::shared_ptr<ReplyChannel>& reply) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool needs_token;
    Handler handler;
  };
  std::vector<Route> routes_;
};

HttpResponse error_response(const ApiError& error);
HttpResponse oauth_error_response(const OAuthError& error);
HttpResponse unauthorized_response(AuthFailure failure);
std::vector<std::string> split_path(const std::string& path);

struct LocalService::Impl {
  explicit Impl(LocalServiceOptions o);

  void handle(HttpRequest&& request, const std::shared_ptr<ReplyChannel>& reply);

  // Endpoint groups (one source each).
  void add_oauth_routes();
  void add_item_routes();
  void add_upload_routes();
  void add_event_routes();
  void add_application_routes();
  void add_control_routes();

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
  std::map<std::string, std::string> downloads;
  std::string auto_approve_login;
  std::string authorize_error;
  std::string authorize_error_description;
};

}  // namespace quarn::local_service
