/*
 * Walks down from the start of the path one component at a time, keeping every entry whose
 * case-folded name matches, since a case-sensitive disk may hold several. The survivors are
 * filtered by inode if one is given, and find_best_match chooses among them by the spelling asked
 * for.
 */
#include "util/on_disk_spelling.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop_utils/string_utils.h"
#include "os/file_status.h"
#include "os/file_tree.h"

namespace quarn {

std::optional<std::string> get_case_aware_sys_path(const std::string& sys_path, std::optional<std::uint64_t> inode) {
  std::vector<std::string> parts;
  for (std::string_view rest = sys_path;;) {
    const auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "/Foo/bar" splits into "", "Foo", "bar", so the walk starts at "/"; "C:/x" starts at "C:/".
  std::string target = parts.front() + "/";
  std::vector<std::string> candidates{target};
  bool first = true;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    target += (first ? "" : "/") + parts[i];
    first = false;
    const std::string wanted = casefold(parts[i]);
    std::vector<std::string> next;
    for (const auto& candidate : candidates) {
      std::error_code error;
      // A candidate that is a file or cannot be listed is dropped, while the other spellings are
      // still followed.
      if (!std::filesystem::is_directory(candidate, error)) continue;
      std::vector<os::FolderEntry> entries;
      try {
        entries = os::list_folder(candidate);
      } catch (const std::system_error&) {
        continue;
      }
      for (const auto& entry : entries) {
        if (casefold(entry.name) == wanted) next.push_back(os::join_path(candidate, entry.name));
      }
    }
    candidates = std::move(next);
    if (candidates.empty()) return std::nullopt;
  }
  if (inode) {
    std::erase_if(candidates, [&](const std::string& candidate) {
      const auto status = os::find_file_status(candidate);
      return !status || status->inode != *inode;
    });
  }
  if (first) target = parts.front() + "/";
  return find_best_match(target, candidates);
}

}  // namespace quarn
