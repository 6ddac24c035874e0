// Reads a multipart/form-data body byte for byte (uploads): the boundary from the Content-Type,
// then each part's headers and data. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::local_service {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

struct MultipartResult {
  std::vector<MultipartPart> parts;
  std::string error;  // empty when the body is well formed
};

MultipartResult parse_multipart(std::string_view content_type_header, std::string_view body);

}  // namespace quarn::local_service
