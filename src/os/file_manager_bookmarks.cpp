/*
 * Edits the GTK bookmarks file as a list of lines. Adding and removing both read the whole file,
 * match lines by the decoded path of their URI, and write the whole list back only when it
 * changed. `file_uri_from_path` escapes byte by byte and `path_from_file_uri` decodes, which lets
 * differently escaped spellings of one path match.
 */
#include "os/file_manager_bookmarks.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "os/known_folders.h"
#include "os/os_error.h"
#include "os/private_file.h"
#include "os/text.h"

namespace quarn::os {

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::size_t kMaxBookmarksFileSize = 4 * 1024 * 1024;

// The percent sign and the blank are not in the set, so a path's own "%" becomes "%25" and its
// blanks "%20"; a bare blank can then only end the URI.
bool is_kept_unescaped(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URI part of a bookmark line: the text before the first blank.
std::string_view uri_of_line(std::string_view line) { return line.substr(0, line.find(' ')); }

bool line_names_folder(std::string_view line, const std::string& folder_sys_path) {
  const std::optional<std::string> path = path_from_file_uri(uri_of_line(line));
  // An exact comparison of bytes: "/a/b" and "/a/b/" count as two folders.
  return path && *path == folder_sys_path;
}

std::filesystem::path required_bookmarks_file() {
  std::optional<std::filesystem::path> file = file_manager_bookmarks_file();
  if (!file) throw OSError(ENOENT, "The user's configuration folder is not known");
  return *file;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const std::optional<std::string> text = read_private_file(file, kMaxBookmarksFileSize);
  // No file yet means no bookmarks, so the first `add_file_manager_bookmark` starts from an empty
  // list.
  if (!text) return lines;
  std::istringstream stream(*text);
  for (std::string line; std::getline(stream, line);) lines.push_back(std::move(line));
  return lines;
}

void write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets its newline, including a last one that had none when read.
  for (const std::string& line : lines) text.append(line).push_back('\n');
  write_private_file(file, text);
}

}  // namespace

std::optional<std::filesystem::path> file_manager_bookmarks_file() {
  const std::optional<std::string> config = roaming_app_data_folder();
  if (!config) return std::nullopt;
  return std::filesystem::path(*config) / "gtk-3.0" / "bookmarks";
}

std::string file_uri_from_path(std::string_view sys_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri(kFileScheme);
  for (const char ch : sys_path) {
    // Unsigned, because a byte above 0x7F would be negative where `char` is signed and would index
    // outside `kHex`. The byte 0xC3 splits into 0xC and 0x3 and is written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept_unescaped(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  return uri;
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  if (!uri.starts_with(kFileScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kFileScheme.size());
  // "file://localhost/path" names the same path as "file:///path".
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  if (!rest.starts_with('/')) return std::nullopt;
  std::optional<std::string> path = percent_decode_exact(rest);
  // A decoded NUL would cut the path short in calls that take a C string.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

bool add_file_manager_bookmark(const std::string& folder_sys_path, std::string_view label) {
  const std::filesystem::path file = required_bookmarks_file();
  std::vector<std::string> lines = read_lines(file);
  for (const std::string& line : lines) {
    if (line_names_folder(line, folder_sys_path)) return false;
  }
  std::string line = file_uri_from_path(folder_sys_path);
  if (!label.empty()) line.append(" ").append(label);
  lines.push_back(std::move(line));
  write_lines(file, lines);
  return true;
}

bool remove_file_manager_bookmark(const std::string& folder_sys_path) {
  const std::filesystem::path file = required_bookmarks_file();
  std::vector<std::string> lines = read_lines(file);
  const auto removed = std::erase_if(lines, [&](const std::string& line) { return line_names_folder(line, folder_sys_path); });
  // Nothing matched, so the file is not rewritten.
  if (removed == 0) return false;
  write_lines(file, lines);
  return true;
}

}  // namespace quarn::os
