/*
 * Looks up and edits headers without regard to case and builds the answers that carry a JSON body,
 * a text, a streamed content or nothing.
 */
#include "local_service/http_message.h"

namespace quarn::local_service {

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

void HttpResponse::set_header(std::string name, std::string value) {
  // Removes every header of that name in whatever case, so one value is left; the new one goes to
  // the end of the list.
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

HttpResponse HttpResponse::json(unsigned status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 is replaced instead of throwing, so an answer can still be built from such text.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::stream(unsigned status, std::string content_type,
                                  std::shared_ptr<const ByteSource> content) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  // The body stays empty; whoever writes the answer takes its length and bytes from the content.
  r.content = std::move(content);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

}  // namespace quarn::local_service
