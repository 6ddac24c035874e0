/*
 * Turns an HTTP answer into the decisions and log text a retrying sender needs. The wait comes
 * from a header, while the retry verdict looks at authentication first, then the status, then the
 * body. Both retry verdicts and refusals log the answer through `describe`.
 */
#include "util/network/network_response_error_parser.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace quarn {
namespace {

constexpr std::size_t kLoggedContentLimit = 2000;

// Bytes from 0x80 up pass, so UTF-8 text counts as printable.
bool is_printable_text(const std::string& body) {
  for (unsigned char c : body) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

}  // namespace

std::optional<double> NetworkResponseErrorParser::suggested_backoff_time(const HttpResponse& response) {
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // "inf" and "nan" parse as numbers too; no wait of the service's is endless.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) {
    QLOG_WARNING("Unable to parse retry after header {}", *value);
    return std::nullopt;
  }
  return seconds;
}

std::string NetworkResponseErrorParser::describe(const HttpResponse& response) {
  std::string content = "Unprintable";
  if (!response.raw && is_printable_text(response.body)) {
    content = response.body.size() > kLoggedContentLimit ? response.body.substr(0, kLoggedContentLimit) + "..."
                                                         : response.body;
  }
  return fmt::format("Status Code: {}; Content: {}", response.status, content);
}

// Authentication outranks the status: a 503 with WWW-Authenticate is not retried.
bool NetworkResponseErrorParser::should_retry_request(const HttpResponse& response, bool requires_json_response) {
  if (response.status == 401 || response.header("WWW-Authenticate")) {
    QLOG_DEBUG("Not retrying due to unretryable status code for response: {}", describe(response));
    return false;
  }
  switch (response.status) {
    case 429:
    case 500:
    case 501:
    case 502:
    case 503:
    case 504:
    case 505:
      QLOG_WARNING("Suggesting retry due to bad status code for response: {}", describe(response));
      return true;
    default:
      break;
  }
  // Reached by other statuses too, so a 404 with an HTML page is retried when JSON is required. A
  // streamed body is not read here and counts as unusable.
  if (requires_json_response) {
    bool usable = false;
    if (!response.raw) {
      // The last argument turns parse exceptions into a discarded value; an empty body ends that
      // way.
      const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
      usable = !parsed.is_discarded() && !parsed.is_null();
    }
    if (!usable) {
      QLOG_WARNING("Suggesting retry due to non-json content for response: {}", describe(response));
      return true;
    }
  }
  return false;
}

}  // namespace quarn
