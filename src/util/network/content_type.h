// MIME types of file names, as multipart upload parts label their files.
//
// A fixed table; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The MIME type for the file name's extension (without regard to case), or `default_type` when
// the extension is unknown or there is none.
std::string guess_content_type(std::string_view filename, std::string_view default_type = kDefaultContentType);

// Whether a Content-Type header value names JSON: its media type, before any ";" parameter and
// without regard to case or surrounding blanks, is "application/json".
bool is_json_content_type(std::string_view content_type);

}  // namespace quarn
