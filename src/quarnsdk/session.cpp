/*
 * Sends API requests for the SDK's objects and turns error answers into exceptions. Each request
 * is copied and the copy is completed with the token, default headers and default options, while
 * the original stays as the caller gave it for a possible second pass. Stream positions are noted
 * before the first send, because sending reads the streams that both copies share. After a 401 the
 * token is renewed, the streams are put back and the original goes through the same steps again.
 */
#include "quarnsdk/session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "os/text.h"
#include "quarnsdk/exception.h"

namespace quarn::quarnsdk {
namespace {

constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Strings come back without quotes, null and missing keys as empty, and anything else as its JSON
// text, so a numeric code 12 reads "12".
std::string text_of(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return "";
  const auto& value = body[key];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// The body of an error answer, read from a streamed answer too (at most kMaxErrorBody bytes).
std::string error_body(const HttpResponse& response) {
  if (!response.raw) return response.body;
  std::string body;
  std::array<char, 8192> buffer{};
  try {
    while (body.size() < kMaxErrorBody) {
      auto n = response.raw->read(buffer);
      if (!n || *n == 0) break;
      body.append(buffer.data(), *n);
    }
    response.raw->close();
  } catch (const HttpRequestError&) {
    // What was read is all the error has to say.
  }
  return body;
}

QuarnAPIException api_error(const HttpResponse& response, const NetworkRequest& request) {
  // Parsing without exceptions yields a discarded value for a body that is not JSON. text_of()
  // then gives empty strings, and the message falls back to the status, for example "The request
  // failed with status 503".
  nlohmann::json body = nlohmann::json::parse(error_body(response), nullptr, false);
  std::string message = text_of(body, "message");
  if (message.empty()) message = "The request failed with status " + std::to_string(response.status);
  return QuarnAPIException(response.status, text_of(body, "code"), std::move(message), text_of(body, "request_id"),
                           request.target_url, os::ascii_upper(request.communication_method));
}

// The stream parts of a body and their positions, so the body can be sent again.
struct BodyPositions {
  std::vector<std::pair<std::shared_ptr<ReadableStream>, std::uint64_t>> streams;
  bool rewindable = true;

  // Parts without a stream need no note, since sending does not use them up. One stream that
  // cannot tell its position makes the whole body unfit for a second send.
  explicit BodyPositions(const NetworkRequest& request) {
    for (const auto& [name, value] : request.multiparts) {
      const auto* file = std::get_if<MultipartFile>(&value);
      if (!file) continue;
      const auto* stream = std::get_if<std::shared_ptr<ReadableStream>>(&file->data);
      if (!stream || !*stream) continue;
      auto position = (*stream)->tell();
      if (!position) rewindable = false;
      else streams.emplace_back(*stream, *position);
    }
  }
  // A body without streams has nothing to seek and returns true, so such requests can be repeated
  // at once.
  bool rewind() const {
    if (!rewindable) return false;
    try {
      for (const auto& [stream, position] : streams) stream->seek(position);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
};

}  // namespace

Session::Session(std::shared_ptr<OAuth2> oauth, std::shared_ptr<RequestSender> network, HttpHeaders default_headers,
                 NetworkOptions default_network_options)
    : oauth_(std::move(oauth)),
      default_headers_(std::move(default_headers)),
      default_network_options_(std::move(default_network_options)) {
  if (!oauth_) throw ValueError("A service SDK session needs an OAuth2 authorisation");
  network_ = network ? std::move(network) : oauth_->shared_network();
}

Session::~Session() = default;

// Built through the constructor, so the result shares the token holder and the network with this
// session, and a renewal made by one serves both.
std::shared_ptr<Session> Session::with_default_network_options(NetworkOptions options) const {
  return std::make_shared<Session>(oauth_, network_, default_headers_, std::move(options));
}

HttpResponse Session::request(NetworkRequest request, bool auto_session_renewal) {
  NetworkRequest prepared = request;
  const std::string token = oauth_->access_token();
  remove_http_header(prepared.headers, "Authorization");
  if (!token.empty()) prepared.headers.emplace_back("Authorization", "Bearer " + token);
  for (const auto& [name, value] : default_headers_) {
    // A header already on the request wins over the default of the same name, and of two defaults
    // with one name the first is kept.
    if (!find_http_header(prepared.headers, name)) prepared.headers.emplace_back(name, value);
  }
  const NetworkOptions& defaults = default_network_options_;
  if (!prepared.identifier) prepared.identifier = defaults.identifier;
  if (!prepared.timeout) prepared.timeout = defaults.timeout;
  // A token without a stop state can never be triggered, so it counts as unset here.
  if (!prepared.stop.stop_possible()) prepared.stop = defaults.stop;
  prepared.automatic_retry = prepared.automatic_retry || defaults.automatic_retry;
  prepared.requires_json_response = prepared.requires_json_response || defaults.requires_json_response.value_or(false);
  // Back-off needs both sides to agree: a false in either the request or the defaults turns it
  // off, whereas the two flags above are turned on by either.
  prepared.use_exponential_backoff = prepared.use_exponential_backoff && defaults.use_exponential_backoff;

  // This has to come before the send, while the streams still stand where the body begins.
  const BodyPositions body(request);
  HttpResponse response = network_->request(prepared);
  if (response.status == 401 && auto_session_renewal) {
    // The token that was refused goes along, or none when the request was sent without one. The
    // renewal comes before the rewind check, so a body that cannot be repeated still leaves a
    // renewed token for later requests.
    oauth_->refresh(token.empty() ? std::nullopt : std::optional<std::string>(token));
    if (!body.rewind()) throw api_error(response, prepared);
    // The second pass starts from the untouched original and reads the token afresh. With renewal
    // off, another 401 falls through to the status check below and is raised, so there are at most
    // two passes.
    return this->request(std::move(request), false);
  }
  if (response.status >= 400) throw api_error(response, prepared);
  return response;
}

nlohmann::json response_json(const HttpResponse& response, const std::string& url) {
  // The parse does not throw; a bad body, an empty one included, shows up as a discarded value.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) throw QuarnException("The answer of " + url + " is not JSON");
  return body;
}

}  // namespace quarn::quarnsdk
