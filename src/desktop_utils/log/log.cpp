/*
 * Picks the logger of a source file from its path. get_logger() makes the path relative to the
 * source root, joins its parts with points and asks logger_named() for that name below the engine
 * or library root; a path without a dotted name gets the root logger itself. CallSite::resolve()
 * keeps the answer for its logging statement.
 */
#include "desktop_utils/log/log.h"

#include <filesystem>

namespace quarn::log {

namespace {

// Paths compare in their plain form, as the compiler wrote them for this build.
std::filesystem::path plain(std::string_view path) { return std::filesystem::path(path).lexically_normal(); }

}  // namespace

const std::string& source_root_directory() {
  // This file is <root>/desktop_utils/log/log.cpp.
  // Never destroyed: threads may still log while the process ends.
  static const std::string* const root =
      new std::string(plain(__FILE__).parent_path().parent_path().parent_path().string());
  return *root;
}

std::optional<std::string> dotted_module_path(std::string_view file_path, std::string_view root_directory) {
  if (file_path.empty()) return std::nullopt;
  std::filesystem::path relative = plain(file_path).lexically_relative(plain(root_directory));
  std::string text = relative.string();
  // The relative path is empty when only one of the two paths is absolute, starts with ".." for a
  // file outside the folder, and is "." for the folder itself.
  if (relative.empty() || relative.is_absolute() || text.starts_with("..") || text == ".") return std::nullopt;
  std::string dotted;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    std::filesystem::path part = *it;
    // Only the last part loses its extension; a folder name with a point in it stays whole.
    if (std::next(it) == relative.end()) part = part.stem();
    if (!dotted.empty()) dotted += '.';
    dotted += part.string();
  }
  return dotted;
}

namespace library {

Logger& get_logger(std::string_view file_path, std::string_view package_source_root_directory,
                   std::string_view package_root_logger_name) {
  std::optional<std::string> dotted = dotted_module_path(file_path, package_source_root_directory);
  if (!dotted) return logger_named(package_root_logger_name);
  return logger_named(std::string(package_root_logger_name) + "." + *dotted, file_path);
}

}  // namespace library

Logger& get_logger(std::string_view file_path) {
  if (file_path.empty()) return logger_named(ENGINE_ROOT_LOGGER_NAME);
  const std::string& root = source_root_directory();
  std::optional<std::string> dotted = dotted_module_path(file_path, root);
  if (!dotted) return logger_named(ENGINE_ROOT_LOGGER_NAME);
  // The point in the prefix keeps a sibling such as "desktop_utils_extra" out of this branch.
  if (*dotted == "desktop_utils" || dotted->starts_with("desktop_utils.")) {
    return library::get_logger(file_path, root, DESKTOP_UTILS_ROOT_LOGGER_NAME);
  }
  return logger_named(std::string(ENGINE_ROOT_LOGGER_NAME) + "." + *dotted, file_path);
}

namespace detail {

Logger& CallSite::resolve() {
  Logger& logger = get_logger(file_);
  // Threads may race here: the same name gives the same logger, so they store the same pointer.
  // The release pairs with the acquire load in logger().
  logger_.store(&logger, std::memory_order_release);
  return logger;
}

}  // namespace detail

}  // namespace quarn::log
