#include "local_service/multipart.h"

#include "local_service/util.h"

namespace quarn::local_service {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in a header like `form-data; name="file"; filename="x"`.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto semi = header.find(';', pos);
    std::string_view piece = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && iequals(trim(piece.substr(0, eq)), key)) {
      std::string value = trim(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

MultipartResult parse_multipart(std::string_view content_type_header, std::string_view body) {
  MultipartResult result;
  if (!iequals(trim(content_type_header.substr(0, content_type_header.find(';'))), "multipart/form-data")) {
    result.error = "Content-Type is not multipart/form-data";
    return result;
  }
  auto boundary = header_parameter(content_type_header, "boundary");
  if (!boundary || boundary->empty()) {
    result.error = "multipart Content-Type without a boundary";
    return result;
  }
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) {
    result.error = "body does not start with the boundary";
    return result;
  }
  std::size_t pos = delimiter.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") {
      // The closing delimiter; only a line break may follow.
      std::string_view rest = body.substr(pos + 2);
      if (!rest.empty() && rest != "\r\n") result.error = "data after the closing boundary";
      return result;
    }
    if (body.substr(pos, 2) != "\r\n") {
      result.error = "boundary not followed by a line break";
      return result;
    }
    pos += 2;
    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) {
      result.error = "part without the end of its headers";
      return result;
    }
    MultipartPart part;
    part.content_type = "text/plain";
    std::string_view headers = body.substr(pos, header_end - pos);
    std::size_t line_start = 0;
    while (line_start <= headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      std::string_view line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                           : line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          part.name = header_parameter(value, "name").value_or("");
          part.filename = header_parameter(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    pos = header_end + 4;
    auto next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) {
      result.error = "part without a closing boundary";
      return result;
    }
    part.data = std::string(body.substr(pos, next - pos));
    result.parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace quarn::local_service
