#include "util/path_components.h"

#include <filesystem>

namespace quarn {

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
    if (!text.empty()) components.push_back(std::move(text));
  }
  return components;
}

}  // namespace quarn
