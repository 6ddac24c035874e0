/*
 * Decides whether a folder may be changed by running a chain of refusals, cheapest first: the form
 * of the path, what lies on disk, system folders, the user's folders, this client's folders and
 * last the caller's marker. The first match ends the chain with a phrase that callers put into
 * their log lines. Folders are compared both as written and with links resolved, so either form is
 * enough to refuse.
 */
#include "sync/gen3_migration/gen3_folder_guard.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "os/known_folders.h"
#include "platform/file_manager/file_manager.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Folders of the system that never hold a user's sync folder themselves.
constexpr std::array<std::string_view, 22> kSystemFolders = {
    "/",     "/bin",  "/boot", "/dev",  "/etc",     "/home", "/lib",   "/lib32", "/lib64",  "/media", "/mnt",
    "/opt",  "/proc", "/root", "/run",  "/sbin",    "/srv",  "/sys",   "/tmp",   "/usr",    "/var",   "/snap"};

// Purely lexical, without disk access. Normalising keeps a trailing slash, which would break the
// equality tests, so "/data/old/../x/" becomes "/data/x/" and then "/data/x". The size test keeps
// the root as "/" instead of emptying it.
std::string normalised(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The resolved form of a path when it exists, else its normalised form.
std::string resolved(const std::string& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  return error ? normalised(path) : normalised(canonical.string());
}

// Both paths must be normalised. The character after the prefix must be a slash, or "/data/ab"
// would count as inside "/data/a": the prefix matches, but the next character is 'b'. The root
// needs its own case because its slash is already part of the prefix.
bool is_inside_or_equal(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

bool gen3_paths_overlap(const std::string& folder, const std::string& other) {
  const std::string a = normalised(folder);
  const std::string b = normalised(other);
  return is_inside_or_equal(a, b) || is_inside_or_equal(b, a);
}

std::vector<std::string> protected_client_folders() {
  std::vector<std::string> folders;
  for (const std::string_view type : {DirectoryType::APP_DATA_DIRECTORY, DirectoryType::SYNC_APP_DATA_DIRECTORY}) {
    try {
      if (auto path = FileManager::get_directory_sys_path(type)) folders.push_back(*path);
    } catch (const std::exception&) {
      // A folder that cannot be named holds nothing to protect.
    }
  }
  // An empty entry must stay out of the list: as the outer path it has a prefix of length zero,
  // and the next character of an absolute path is a slash, so such a folder would count as
  // overlapping and be refused.
  if (auto sync_root = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text(); sync_root && !sync_root->empty()) {
    folders.push_back(*sync_root);
  }
  return folders;
}

std::optional<std::string> gen3_folder_refusal(const std::string& folder_sys_path, const Gen3FolderMarker& has_marker) {
  if (folder_sys_path.empty() || folder_sys_path.front() != '/') return "it is not an absolute path";
  struct stat status{};
  if (::lstat(folder_sys_path.c_str(), &status) != 0) return "it does not exist";
  if (S_ISLNK(status.st_mode)) return "it is a link";
  if (!S_ISDIR(status.st_mode)) return "it is not a folder";

  const std::string path = normalised(folder_sys_path);
  // A parent of the folder may be a link even when the folder itself is not, so the resolved path
  // can differ from the written one.
  const std::string real = resolved(folder_sys_path);
  for (const std::string_view system : kSystemFolders) {
    if (path == system || real == system) return "it is a system folder";
  }
  std::vector<std::string> special;
  for (const auto& folder : {os::user_profile_folder(), os::documents_folder(), os::xdg_user_dir("DESKTOP"),
                             os::roaming_app_data_folder(), os::local_app_data_folder()}) {
    if (folder) special.push_back(*folder);
  }
  // The home folder is the inner argument: with home "/data/users/ann" the folder "/data/users" is
  // refused, while "/data/users/ann/Old" goes on to the later checks.
  if (const auto home = os::user_profile_folder()) {
    if (is_inside_or_equal(normalised(*home), path) || is_inside_or_equal(resolved(*home), real)) {
      return "it is the home folder or holds it";
    }
  }
  // Equality only, since a sync folder may well lie inside Documents.
  for (const std::string& folder : special) {
    if (normalised(folder) == path || resolved(folder) == real) return "it is one of the user's special folders";
  }
  for (const std::string& folder : protected_client_folders()) {
    if (gen3_paths_overlap(path, folder) || gen3_paths_overlap(real, resolved(folder))) {
      return fmt::format("it is, holds or lies in this client's own folder {}", folder);
    }
  }
  // An empty function skips the marker test; the other checks have already been applied by then.
  if (has_marker && !has_marker(folder_sys_path)) return "it does not carry the previous generation's marker";
  return std::nullopt;
}

}  // namespace quarn
