// OAuth2 of the loopback service: the authorize page (a login form, or an automatic approval for
// tests), the token endpoint with its grants, revoke, the ping and the final redirect page. The
// desktop client's redirect is the service's final page, or a loopback address of the client's.
#include "local_service/jwt.h"
#include "local_service/local_service_impl.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// True when `url` is "https://<this service's host>:<its port><path>" (a query or fragment may
// follow). Host names that reach the listener: the one it was started with, 127.0.0.1 and localhost.
bool names_this_service(const std::string& url, const std::string& host, std::uint16_t port, std::string_view path) {
  const std::string scheme = "https://";
  if (url.size() < scheme.size() || !iequals(std::string_view(url).substr(0, scheme.size()), scheme)) return false;
  auto rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  auto authority = rest.substr(0, slash);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  auto name = authority.substr(0, colon);
  if (!iequals(name, host) && name != "127.0.0.1" && !iequals(name, "localhost")) return false;
  auto rest_path = rest.substr(slash);
  return rest_path.substr(0, rest_path.find_first_of("?#")) == path;
}

// True when `url` is a loopback redirect of a native client (RFC 8252, section 7.3):
// "http://127.0.0.1:<port><path>" or "http://[::1]:<port><path>", any port the client opened,
// without user information or a fragment.
bool is_loopback_redirect(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme) || url.find('#') != std::string_view::npos) return false;
  url.remove_prefix(scheme.size());
  std::string_view host;
  if (url.starts_with("127.0.0.1:")) host = "127.0.0.1";
  else if (url.starts_with("[::1]:")) host = "[::1]";
  else return false;
  url.remove_prefix(host.size() + 1);
  const std::size_t slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return false;
  unsigned port = 0;
  for (char c : url.substr(0, slash)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

// Whether the loopback redirect `url` (one is_loopback_redirect accepts) names `port`.
bool names_port(std::string_view url, std::uint16_t port) {
  url.remove_prefix(std::string_view("http://").size());
  const std::size_t slash = url.find('/');
  const std::size_t colon = url.rfind(':', slash);
  return url.substr(colon + 1, slash - colon - 1) == std::to_string(port);
}

HttpResponse redirect(const std::string& redirect_uri, const QueryParams& params) {
  HttpResponse r = HttpResponse::empty(302);
  std::string sep = redirect_uri.find('?') == std::string::npos ? "?" : "&";
  r.set_header("Location", redirect_uri + sep + build_query(params));
  r.set_header("Cache-Control", "no-store");
  return r;
}

HttpResponse html_page(unsigned status, const std::string& title, const std::string& content) {
  return HttpResponse::text(status, "text/html; charset=utf-8",
                            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                                "</title></head><body>" + content + "</body></html>");
}

HttpResponse login_form(const QueryParams& params, const std::string& login, const std::string& message) {
  std::string hidden;
  for (const char* key : {"client_id", "scope", "state", "redirect_uri", "response_type"}) {
    hidden += "<input type=\"hidden\" name=\"" + std::string(key) + "\" value=\"" +
              html_escape(query_value(params, key).value_or("")) + "\">";
  }
  std::string notice = message.empty() ? "" : "<p class=\"error\">" + html_escape(message) + "</p>";
  return html_page(200, "Sign in",
                   "<h1>Sign in to Quarn</h1>" + notice +
                       "<form method=\"post\" action=\"/api/oauth2/authorize\">" + hidden +
                       "<label>Email <input type=\"text\" name=\"login\" value=\"" + html_escape(login) +
                       "\"></label><label>Password <input type=\"password\" name=\"password\"></label>"
                       "<button type=\"submit\" name=\"login_submit\" value=\"1\">Grant access</button>"
                       // The first submit button is the one a scripted sign-in clicks.
                       "<button type=\"submit\" name=\"deny\" value=\"1\">Deny</button></form>");
}

DeviceInfo device_of(const QueryParams& form) {
  return DeviceInfo{query_value(form, "quarn_device_id"), query_value(form, "quarn_device_name")};
}

nlohmann::json grant_json(const TokenGrant& grant) {
  nlohmann::json j = {{"access_token", grant.access_token},
                      {"expires_in", grant.expires_in},
                      {"restricted_to", nlohmann::json::array()},
                      {"token_type", "bearer"}};
  if (!grant.refresh_token.empty()) j["refresh_token"] = grant.refresh_token;
  return j;
}

}  // namespace

void LocalService::Impl::add_oauth_routes() {
  auto ping = [](Call& call) { call.send(HttpResponse::text(200, "text/plain", "OK")); };
  routes.add("HEAD", "/ping", false, ping);
  routes.add("GET", "/ping", false, ping);

  // A file the sign-in pages offer for download (terms of service): served as an attachment.
  routes.add("GET", "/static/attachment.pdf", false, [](Call& call) {
    HttpResponse r = HttpResponse::text(200, "application/pdf", "%PDF-1.4\n%%EOF\n");
    r.set_header("Content-Disposition", "attachment; filename=\"terms.pdf\"");
    call.send(r);
  });
  routes.add("GET", "/static/sync_redirect.html", false, [](Call& call) {
    call.send(html_page(200, "Quarn Sync", "<p>You can close this window.</p>"));
  });

  // The authorize page: client and redirect are checked before anything redirects.
  auto authorize = [this](Call& call) {
    const bool posted = iequals(call.request.method, "POST");
    QueryParams params = posted ? parse_query(call.request.body) : call.request.query;
    std::string client_id = query_value(params, "client_id").value_or("");
    std::string redirect_uri = query_value(params, "redirect_uri").value_or("");
    std::string state_token = query_value(params, "state").value_or("");
    // Neither an unknown client nor a redirect elsewhere than this service's page ever gets a code
    // (or an error redirect): the page says so instead.
    if (!state->accounts().client_exists(client_id)) return call.send(html_page(400, "Error", "<p>Unknown client.</p>"));
    // The desktop client may also name a loopback address of its own (a browser sign-in).
    // (Never this service's own port: that names the service itself, which speaks only https.)
    const bool loopback = client_id == kDefaultClientId && is_loopback_redirect(redirect_uri) &&
                          !names_port(redirect_uri, server->port());
    if (!loopback && !names_this_service(redirect_uri, options.host, server->port(), "/static/sync_redirect.html")) {
      return call.send(html_page(400, "Error", "<p>Invalid redirect URI.</p>"));
    }
    if (query_value(params, "response_type").value_or("") != "code") {
      return call.send(redirect(redirect_uri, {{"error", "unsupported_response_type"},
                                               {"error_description", "Only the code response type is supported"},
                                               {"state", state_token}}));
    }
    std::string error, description, approve;
    {
      std::lock_guard lock(mutex);
      error = authorize_error;
      description = authorize_error_description;
      approve = auto_approve_login;
    }
    if (!error.empty()) {
      return call.send(
          redirect(redirect_uri, {{"error", error}, {"error_description", description}, {"state", state_token}}));
    }
    if (posted && !query_value(params, "deny").value_or("").empty()) {
      return call.send(redirect(redirect_uri, {{"error", "access_denied"},
                                               {"error_description", "The user denied access to your application"},
                                               {"state", state_token}}));
    }
    std::optional<UserRow> user;
    if (posted) {
      std::string login = query_value(params, "login").value_or("");
      if (!state->accounts().check_password(login, query_value(params, "password").value_or(""))) {
        return call.send(login_form(params, login, "Invalid login credentials"));
      }
      user = state->accounts().find_user(login);
    } else if (!approve.empty()) {
      user = state->accounts().find_user(approve);
    }
    if (!user) {
      return call.send(login_form(params, query_value(params, "quarn_login").value_or(""), ""));
    }
    std::string code = state->accounts().issue_authorization_code(user->id, client_id, redirect_uri);
    call.send(redirect(redirect_uri, {{"code", code}, {"state", state_token}}));
  };
  routes.add("GET", "/api/oauth2/authorize", false, authorize);
  routes.add("POST", "/api/oauth2/authorize", false, authorize);

  routes.add("POST", "/oauth2/token", false, [this](Call& call) {
    QueryParams form = parse_query(call.request.body);
    std::string client_id = query_value(form, "client_id").value_or("");
    std::string grant_type = query_value(form, "grant_type").value_or("");
    if (!state->accounts().client_valid(client_id, query_value(form, "client_secret").value_or(""))) {
      throw OAuthError(400, "invalid_client", "The client credentials are invalid");
    }
    TokenGrant grant;
    if (grant_type.empty()) {
      throw OAuthError(400, "invalid_request", "The grant_type parameter is missing");
    } else if (grant_type == "authorization_code") {
      grant = state->accounts().grant_authorization_code(client_id, query_value(form, "code").value_or(""),
                                              query_value(form, "redirect_uri"), device_of(form));
    } else if (grant_type == "password") {
      grant = state->accounts().grant_password(client_id, query_value(form, "username").value_or(""),
                                    query_value(form, "password").value_or(""), device_of(form));
    } else if (grant_type == "refresh_token") {
      grant = state->accounts().grant_refresh(client_id, query_value(form, "refresh_token").value_or(""), device_of(form));
    } else if (grant_type == "client_credentials") {
      grant = state->accounts().grant_client_credentials(client_id);
    } else if (grant_type == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      // The key handed out by apps/me/settings, kept in the data folder across restarts.
      nlohmann::json stored = state->app_data().app_settings();
      auto claims = verify_assertion(
          query_value(form, "assertion").value_or(""), stored.value("jwt_key_id", ""), stored.value("jwt_public_key", ""),
          [this](const std::string& audience) {
            return names_this_service(audience, options.host, server->port(), "/oauth2/token");
          });
      // The issuer, when named, is the client that presents the assertion.
      if (!claims.iss.empty() && claims.iss != client_id) {
        throw OAuthError(400, "invalid_grant", "Invalid assertion: the issuer is not the client");
      }
      grant = state->accounts().grant_assertion_subject(client_id, claims.sub_type, claims.sub);
    } else {
      throw OAuthError(400, "unsupported_grant_type", "Grant type not supported");
    }
    HttpResponse answer = HttpResponse::json(200, grant_json(grant));
    answer.set_header("Cache-Control", "no-store");
    answer.set_header("Pragma", "no-cache");
    call.send(std::move(answer));
  });

  routes.add("POST", "/oauth2/revoke", false, [this](Call& call) {
    QueryParams form = parse_query(call.request.body);
    std::string client_id = query_value(form, "client_id").value_or("");
    if (!state->accounts().client_valid(client_id, query_value(form, "client_secret").value_or(""))) {
      throw OAuthError(400, "invalid_client", "The client credentials are invalid");
    }
    // An unknown token, or one of another client, is answered the same way and left alone.
    state->accounts().revoke(query_value(form, "token").value_or(""), client_id);
    call.send(HttpResponse::empty(200));
  });
}

}  // namespace quarn::local_service
