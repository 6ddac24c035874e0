/*
 * Turns one HTTP response into a result whose content and success flag are settled in the
 * constructor, so the accessors only hand out what was stored there. The constructor reads the
 * Link header, then deals with an open stream: a good download keeps it, otherwise it is drained
 * into the body text and closed. The status then decides how that text is judged, as JSON or raw.
 * Raw data comes from the stream if one is left, else from the body text.
 */
#include "quarnsdk_internal/api_result.h"

#include <array>

#include "util/network/content_type.h"

namespace quarn {
namespace {

// The error body of a download is read up to this size.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

std::string_view trim(std::string_view text, std::string_view blanks = " \t") {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string read_stream(StreamedResponseBody& stream, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buffer{};
  // The limit is tested between reads, so the result can pass it by less than one 64 KiB buffer. A
  // read that gives no value ends the loop just as zero bytes do, and the bytes gathered so far
  // are returned.
  while (out.size() < limit) {
    auto n = stream.read(buffer);
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

}  // namespace

nlohmann::json parse_link_header(std::string_view value) {
  nlohmann::json links = nlohmann::json::object();
  // Links are separated by commas that follow a ">" or a parameter; a URL is inside "<...>".
  while (!(value = trim(value, " \t,")).empty()) {
    if (value.front() != '<') break;
    const auto close = value.find('>');
    if (close == std::string_view::npos) break;
    nlohmann::json link = {{"url", std::string(value.substr(1, close - 1))}};
    value.remove_prefix(close + 1);
    while (!(value = trim(value)).empty() && value.front() == ';') {
      value.remove_prefix(1);
      const auto end = value.find_first_of(";,");
      std::string_view parameter = value.substr(0, end);
      // The delimiter stays in the rest: a ";" keeps the inner loop going with the next parameter,
      // while a "," ends it and is trimmed off by the outer loop before the next link.
      value = end == std::string_view::npos ? std::string_view() : value.substr(end);
      const auto eq = parameter.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(trim(parameter.substr(0, eq)));
      link[key] = std::string(trim(trim(parameter.substr(eq + 1)), "\"' "));
    }
    const std::string key = link.contains("rel") ? link["rel"].get<std::string>() : link["url"].get<std::string>();
    // A later link with the same key replaces the earlier one.
    links[key] = std::move(link);
  }
  return links;
}

APIResult::APIResult(HttpResponse response, std::string access_token_used, bool requires_json_response,
                     bool is_download_call)
    : response_(std::move(response)), access_token_used_(std::move(access_token_used)) {
  if (auto link = response_.header("Link")) links_ = parse_link_header(*link);
  const long status = response_.status;
  const bool good_status = status >= 200 && status < 400 && status != 202;
  if (response_.raw) {
    if (good_status && is_download_call) {
      successful_ = true;
      return;
    }
    // Not a download's content: the body is read here and the connection given back.
    response_.body = read_stream(*response_.raw, kErrorBodyLimit);
    response_.raw->close();
    response_.raw.reset();
  }
  if (good_status) {
    if (response_.body.empty() && !requires_json_response) {
      successful_ = true;
      return;
    }
    // With exceptions switched off, bad input gives a discarded value. An empty body gets here
    // only when JSON is required; it does not parse, so the result is unsuccessful with an empty
    // text as content.
    auto parsed = nlohmann::json::parse(response_.body, nullptr, false);
    if (!parsed.is_discarded()) {
      content_ = std::move(parsed);
      successful_ = true;
    } else {
      content_ = response_.body;
      successful_ = !requires_json_response;
    }
    return;
  }
  if (response_.body.empty()) return;
  content_ = response_.body;
  const auto content_type = response_.header("Content-Type");
  if (content_type && is_json_content_type(*content_type)) {
    auto parsed = nlohmann::json::parse(response_.body, nullptr, false);
    if (!parsed.is_discarded()) content_ = std::move(parsed);
  }
}

std::string APIResult::get_raw_data() const {
  if (response_.raw) return read_stream(*response_.raw, static_cast<std::size_t>(-1));
  return response_.body;
}

}  // namespace quarn
