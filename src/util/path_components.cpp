/*
 * Cuts "/"-separated paths into parts and joins them again. Most helpers work on the text alone,
 * but normalized_root_sys_path also needs the working folder when its path is relative. Its result
 * is the form of root that join_below_root builds on.
 */
#include "util/path_components.h"

#include <filesystem>
#include <system_error>

#include "util/fs_errors.h"

namespace quarn {

// The result points into the caller's text and is valid only as long as that is. "a//" gives "a",
// and "//" gives "/".
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::pair<std::string, std::string> split_last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::vector<std::string> non_empty_components(std::string_view path) {
  std::vector<std::string> components;
  for (const auto& component : std::filesystem::path(path).lexically_normal()) {
    std::string text = component.string();
    // A trailing separator, as in "a/b/", makes the iteration end with an empty component.
    if (!text.empty()) components.push_back(std::move(text));
  }
  return components;
}

std::string normalized_root_sys_path(const std::string& root_sys_path) {
  std::error_code ignored;
  std::string root = std::filesystem::absolute(root_sys_path, ignored).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string join_below_root(std::string_view root_sys_path, std::string_view path) {
  const auto refuse = [&](std::string_view why) {
    throw FSPathError(FSErrorInfo{.msg = std::string(why) + ": %(path)s", .path = std::string(path)});
  };
  // System calls end a name at the first NUL, so the path would name something else than its full
  // text.
  if (path.find('\0') != std::string_view::npos) refuse("Path holds a NUL character");
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      // The depth is counted from the root: "a/../b" gives "b", while "a/../../b" is refused at
      // its second "..".
      if (parts.empty()) refuse("Path leaves the root of the file system");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string sys_path(root_sys_path);
  for (const auto part : parts) {
    // A root of "/" already ends in a separator, so "a" gives "/a" and not "//a".
    if (sys_path.empty() || sys_path.back() != '/') sys_path += '/';
    sys_path += part;
  }
  return sys_path;
}

}  // namespace quarn
