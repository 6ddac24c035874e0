/*
 * Turns paths relative to the sync root into full ones and tests whether a path lies in a folder.
 * Each conversion takes a root checked by get_existing_root_folder_sys_path and joins the path to
 * it. An open SyncRootResolutionScope keeps that checked root in a thread-local record, which the
 * form without a root parameter reads.
 */
#include "util/sync_root_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/fs_errors.h"
#include "util/path_components.h"
#include "util/sync_root.h"

namespace quarn {

bool is_sys_path_at_or_below(std::string_view sys_path, std::string_view folder_sys_path) {
  const auto path = non_empty_components(sys_path);
  const auto folder = non_empty_components(folder_sys_path);
  // The size test must come first, because std::equal reads as many path components as the folder
  // has. With folder /a/b, /a/b/c matches and /a is too short.
  if (folder.empty() || path.size() < folder.size()) return false;
  return std::equal(folder.begin(), folder.end(), path.begin());
}

namespace {

// The resolution scopes of this thread: how many are open, and the root the outermost one checked.
struct ResolutionScopes {
  int depth = 0;
  std::optional<std::string> root;
};

ResolutionScopes& resolution_scopes() {
  thread_local ResolutionScopes scopes;
  return scopes;
}

}  // namespace

SyncRootResolutionScope::SyncRootResolutionScope() { ++resolution_scopes().depth; }

SyncRootResolutionScope::~SyncRootResolutionScope() {
  ResolutionScopes& scopes = resolution_scopes();
  // The root goes only with the outermost scope, so the next one reads the preference anew.
  if (--scopes.depth == 0) scopes.root.reset();
}

std::string get_sys_path_from_relative_path(std::string_view path) {
  ResolutionScopes& scopes = resolution_scopes();
  if (scopes.depth == 0) return get_sys_path_from_relative_path(path, get_sync_root_sys_path());
  if (!scopes.root) scopes.root = get_existing_root_folder_sys_path(get_sync_root_sys_path());
  return join_below_root(*scopes.root, path);
}

std::string get_sys_path_from_relative_path(std::string_view path, const std::string& sync_root_sys_path) {
  return join_below_root(get_existing_root_folder_sys_path(sync_root_sys_path), path);
}

std::string get_existing_root_folder_sys_path(const std::string& root_sys_path) {
  if (root_sys_path.empty()) {
    throw FSPathError(FSErrorInfo{.msg = "The root of a file system must be given: %(path)s", .path = root_sys_path});
  }
  std::string root = normalized_root_sys_path(root_sys_path);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) raise_fs_error_for_errno("open the file system", root);
  // stat succeeded here, so errno tells nothing; ENOTDIR is passed in instead.
  if (!S_ISDIR(st.st_mode)) raise_fs_error_for_errno("open the file system", root, ENOTDIR);
  return root;
}

}  // namespace quarn
