/*
 * Builds the browser sign-in URL, checks the redirect that comes back, and posts form requests to
 * the token and revoke endpoints. The grant methods only assemble their fields; request_token adds
 * the device identity, passes them to send, and stores the access token found in the answer.
 * Revocation calls send directly. All answers are judged in send, which either returns the body or
 * throws. The stored access token is the one value that changes after construction, and it is
 * touched under its mutex.
 */
#include "quarnsdk_internal/oauth2.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <utility>

#include "log/log.h"
#include "quarnsdk_internal/network_controller.h"
#include "util/network/content_type.h"
#include "util/network/network_response_error_parser.h"

namespace quarn {
namespace {

constexpr std::string_view kStateAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An empty value leaves the field out of the form altogether instead of sending it blank.
void add_if_set(FormFields& fields, std::string key, const std::string& value) {
  if (!value.empty()) fields.emplace_back(std::move(key), value);
}

}  // namespace

std::string make_csrf_state_token() {
  std::string token(OAuth2::kStatePrefix);
  // Bytes beyond the largest multiple of the alphabet's size are drawn again, so every character is
  // equally likely.
  constexpr unsigned kLimit = 256 - 256 % kStateAlphabet.size();
  while (token.size() < OAuth2::kStatePrefix.size() + OAuth2::kStateRandomLength) {
    unsigned char bytes[32];
    // Without random bytes the function throws, since a token built from an unfilled buffer could
    // be predicted.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("The random source gave no bytes");
    for (unsigned char b : bytes) {
      // The alphabet has 62 characters, so the limit is 256 - 8 = 248. Byte 247 maps to index 61,
      // the "9"; byte 248 would give "a" a fifth source byte where other characters have four, so
      // it is skipped.
      if (b >= kLimit) continue;
      token += kStateAlphabet[b % kStateAlphabet.size()];
      // One draw of 32 bytes usually holds more than the 16 characters needed, so the loop must
      // stop in mid-buffer to keep the token's length fixed.
      if (token.size() == OAuth2::kStatePrefix.size() + OAuth2::kStateRandomLength) break;
    }
  }
  return token;
}

OAuth2::OAuth2(OAuth2Options options) : options_(std::move(options)) {
  // Filled in here so that send can use the network without a null check.
  if (!options_.network) options_.network = std::make_shared<NetworkController>();
}

std::string OAuth2::access_token() const {
  // The token is copied out under the lock, so a caller keeps a whole value even if a grant
  // replaces the stored one right after.
  std::lock_guard lock(access_token_mutex_);
  return options_.access_token;
}

void OAuth2::set_access_token(std::string token) {
  std::lock_guard lock(access_token_mutex_);
  options_.access_token = std::move(token);
}

// The random state is not stored in this object. The caller has to take it from the returned URL
// and hand it to retrieve_authorization_code later.
std::string OAuth2::get_authorization_url(std::string_view scope, std::string_view login_name,
                                          const QueryPairs& extra_params,
                                          const std::optional<std::string>& redirect_uri) const {
  QueryPairs params = {{"client_id", options_.client_id}, {"scope", std::string(scope)},
                       {"state", make_csrf_state_token()}};
  // A redirect given by the caller wins even when it is empty, in which case the parameter is left
  // out rather than taken from the configuration.
  const std::string& redirect = redirect_uri ? *redirect_uri : options_.redirect_uri;
  if (!redirect.empty()) params.emplace_back("redirect_uri", redirect);
  params.insert(params.end(), extra_params.begin(), extra_params.end());
  std::string query = form_urlencode(params);
  if (!login_name.empty()) query += "&quarn_login=" + percent_encode(login_name);
  return options_.base_authorize_url + "authorize?" + query;
}

std::string OAuth2::retrieve_authorization_code(std::string_view url, std::string_view expected_state_token) const {
  const QueryPairs query = parse_url_query(url);
  // Gives the first value of a repeated key and an empty text for an absent one, so the code below
  // treats a missing parameter and a blank one alike.
  auto first = [&query](std::string_view key) {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return std::string();
  };
  const std::string state = first("state");
  // The state is compared before the code or the error is looked at, so a redirect from some other
  // sign-in attempt is turned away whatever else it carries.
  if (state != expected_state_token) {
    QLOG_WARNING("An invalid state parameter was detected. Received state parameter: {}", state);
    throw OAuth2ValidationException(std::string(OAuth2ValidationException::INVALID_STATE_PARAMETER_ERROR),
                                    "Unable to validate the state security token.");
  }
  if (std::string code = first("code"); !code.empty()) return code;
  // This call does not return, which is why no return statement follows. With neither code nor
  // error in the URL it raises OAuth2ValidationException with two empty texts.
  raise_oauth2_error(first("error"), first("error_description"));
}

nlohmann::json OAuth2::get_token_with_auth_code(const std::string& code, const NetworkOptions& options,
                                                const std::optional<std::string>& redirect_uri) {
  FormFields fields = {{"grant_type", "authorization_code"}};
  add_if_set(fields, "code", code);
  // Chosen by the same rule as in get_authorization_url, so passing the same argument to both
  // calls names the same redirect; OAuth2 servers compare the two.
  add_if_set(fields, "redirect_uri", redirect_uri ? *redirect_uri : options_.redirect_uri);
  return request_token(std::move(fields), options);
}

nlohmann::json OAuth2::get_token_with_password(const std::string& username, const std::string& password,
                                               const NetworkOptions& options) {
  FormFields fields = {{"grant_type", "password"}};
  add_if_set(fields, "username", username);
  add_if_set(fields, "password", password);
  return request_token(std::move(fields), options);
}

nlohmann::json OAuth2::refresh_session(const std::string& refresh_token, const NetworkOptions& options) {
  FormFields fields = {{"grant_type", "refresh_token"}};
  add_if_set(fields, "refresh_token", refresh_token);
  return request_token(std::move(fields), options);
}

nlohmann::json OAuth2::revoke_token(const NetworkOptions& options) { return revoke_token(access_token(), options); }

nlohmann::json OAuth2::revoke_token(const std::string& token, const NetworkOptions& options) {
  FormFields fields;
  add_if_set(fields, "token", token);
  // Goes past request_token, so no device fields are sent and the stored access token stays as it
  // is.
  return send("revoke", std::move(fields), options);
}

// If send throws, the previous access token is kept. An answer that is returned but has no text
// under "access_token" replaces the stored token with an empty one.
nlohmann::json OAuth2::request_token(FormFields fields, const NetworkOptions& options) {
  add_if_set(fields, "quarn_device_id", options_.device_id);
  add_if_set(fields, "quarn_device_name", options_.device_name);
  nlohmann::json answer = send("token", std::move(fields), options);
  std::string token;
  if (answer.is_object()) {
    if (auto it = answer.find("access_token"); it != answer.end() && it->is_string()) token = it->get<std::string>();
  }
  set_access_token(std::move(token));
  return answer;
}

nlohmann::json OAuth2::send(std::string_view endpoint, FormFields fields, const NetworkOptions& options) {
  FormFields form = {{"client_id", options_.client_id}, {"client_secret", options_.client_secret}};
  form.insert(form.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  NetworkRequest request;
  request.communication_method = CommunicationMethod::POST;
  request.target_url = options_.base_url + std::string(endpoint);
  request.data = std::move(form);
  options.apply_to(request, true);
  // Read after the options are applied, so that a choice made in them counts.
  const bool requires_json = request.requires_json_response;

  // Only the URL is logged, because the form carries the client secret and may carry a password or
  // token.
  QLOG_INFO("Making OAuth2 token API request to url: {}", request.target_url);
  if (endpoint != "revoke") QLOG_INFO("Making OAuth2 token API request");
  const HttpResponse response = options_.network->request(request);

  // This branch ends the call either way, so the parsing, retry and error checks below apply only
  // where JSON is expected.
  if (!requires_json) {
    if (response.status < 400) return nlohmann::json(response.body);
    const std::string described = NetworkResponseErrorParser::describe(response);
    QLOG_ERROR("OAuth2 token API request failed, a non-json request returned: {}", described);
    throw BadResponseForHTML("OAuth2 token API request failed, a non-json request returned " + described);
  }

  // The body is parsed before the status is considered. A 502 with an HTML page therefore raises
  // BadResponseExpectedJson, not the retry exception.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) {
    const auto content_type = response.header("Content-Type");
    const std::string described = NetworkResponseErrorParser::describe(response);
    if (content_type && is_json_content_type(*content_type)) {
      QLOG_ERROR("OAuth2 token API request failed, unable to parse json: {}", described);
      throw BadResponseUnableToParseJson("OAuth2 token API request failed, unable to parse json: " + described);
    }
    const std::string type = content_type.value_or("Unknown");
    QLOG_ERROR("OAuth2 token API request failed, got a non-json content of type {}: {}", type, described);
    throw BadResponseExpectedJson(
        fmt::format("OAuth2 token API request failed, got a non-json content of type {}: {}", type, described));
  }
  // Tested ahead of the "error" member: with the parser enabled, a retryable status raises the
  // retry exception even if the body names an error.
  if (options_.use_network_error_parser && NetworkResponseErrorParser::should_retry_request(response, true)) {
    throw OAuth2NeedToRetryException();
  }
  // The status plays no part here, so a 200 answer that names an error is refused too.
  if (body.is_object() && body.contains("error")) {
    auto text_of = [&body](const char* key) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return std::string();
      // A value that is not text is passed on as its JSON form, so an error of 5 becomes the code
      // "5".
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const std::string code = text_of("error");
    const std::string description = text_of("error_description");
    QLOG_WARNING("OAuth2 token API request failed with error: {} with description: {}", code, description);
    raise_oauth2_error(code, description);
  }
  if (response.status >= 400) {
    // An error status whose body names no error is still a refusal, never a token answer.
    const std::string described = NetworkResponseErrorParser::describe(response);
    QLOG_WARNING("OAuth2 token API request failed without an error code: {}", described);
    throw OAuth2ValidationException("", described);
  }
  return body;
}

}  // namespace quarn
