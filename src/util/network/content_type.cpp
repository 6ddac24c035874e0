/*
 * Maps a file name to a MIME type by binary search over a constant table keyed by lower-case
 * extension, and tests header values for JSON. Both functions lower the case of their input before
 * comparing. New table entries must keep the sort order, and the array size must match the number
 * of entries, since spare empty keys at the end would break that order.
 */
#include "util/network/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "os/text.h"

namespace quarn {
namespace {

// Sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kTypes = {{
    {"7z", "application/x-7z-compressed"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"wav", "audio/x-wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// Strips spaces and tabs only, and returns a view into the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string guess_content_type(std::string_view filename, std::string_view default_type) {
  // Directories go first, so that a dot in "dir.d/readme" is not taken for the start of an
  // extension.
  const auto slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const auto dot = filename.rfind('.');
  // No extension is seen in "readme", in a dot file such as ".profile", or in "name." with nothing
  // after the dot. Only the last dot counts, so "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return std::string(default_type);
  const std::string extension = os::ascii_lower(filename.substr(dot + 1));
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), extension,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  // lower_bound finds the first key not below the extension, which need not be equal: "jpe" lands
  // on "jpeg" and must get the default.
  if (it == kTypes.end() || it->first != extension) return std::string(default_type);
  return std::string(it->second);
}

bool is_json_content_type(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (semicolon != std::string_view::npos) content_type = content_type.substr(0, semicolon);
  // "Application/JSON ; charset=utf-8" passes, while a related type such as
  // "application/problem+json" does not.
  return os::ascii_lower(trim(content_type)) == "application/json";
}

}  // namespace quarn
