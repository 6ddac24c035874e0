/*
 * Finds local files whose content can be reused instead of being fetched, either at the same
 * relative path under a root or by SHA-1 and file name. The constructor walks the roots once and
 * fills index_, which maps a SHA-1 to file names and each name to its paths. get_content_sys_path
 * works from roots_ and hashes the file at the time of the call, while match_file_name_and_sha1
 * takes candidates out of the index and hashes them again before returning one. Look-ups in the
 * index and its release are serialised by mutex_; hashing is done outside it.
 */
#include "sync/gen3_migration/local_tree_content_cache.h"

#include <sys/stat.h>

#include <string_view>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/open_file_sha1.h"
#include "log/log.h"
#include "os/file_status.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "os/verified_folder.h"
#include "platform/os_fs_ext/os_fs_ext.h"

namespace quarn {
namespace {

// The non-empty components of a "/"-separated relative path.
std::vector<std::string> components(std::string_view relative_path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    // Without a further slash, find gives npos and min turns it into the end of the path. "/a//b/"
    // yields a and b, since empty stretches are skipped.
    const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
    if (end > start) parts.emplace_back(relative_path.substr(start, end - start));
    // After the last component this is size + 1, which ends the loop.
    start = end + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  // For a, b, c.txt a count of 2 gives "a/b", and a count of 0 gives an empty path.
  for (std::size_t i = 0; i < count; ++i) {
    if (!path.empty()) path += '/';
    path += parts[i];
  }
  return path;
}

// A file with a second hard link shares its content with another name, through which it could
// change, so it is left out along with everything that is not a regular file.
bool is_migratable(const os::FileStatus& status) { return status.is_regular_file() && status.link_count == 1; }

// The SHA-1 and modification time of the entry `name` of `folder` when it is migratable.
std::optional<std::pair<std::string, std::int64_t>> hash_entry(const os::VerifiedFolder& folder,
                                                               const std::string& name) {
  const auto status = folder.entry_status(name);
  if (!status || !is_migratable(*status)) return std::nullopt;
  os::File file = folder.open_file_for_read(name);
  const os::FileStatus opened = os::get_file_status(file.fd());
  // The name may have been given to another file between the look and the open. The type and link
  // count are checked again on the descriptor, and inode and device must be those first seen.
  if (!is_migratable(opened) || opened.inode != status->inode || opened.device != status->device) return std::nullopt;
  std::string sha1 = open_file_sha1(file);
  // The time comes from the status taken before hashing, on the same open file.
  return std::make_pair(std::move(sha1), file_info_from_status(opened, name, false).modification_time);
}

}  // namespace

std::optional<std::pair<std::string, std::int64_t>> LocalTreeContentCache::migratable_file_sha1(
    const std::string& root_sys_path, const std::string& relative_path) {
  const std::vector<std::string> parts = components(relative_path);
  // A path without components, such as "" or "/", names no file.
  if (parts.empty()) return std::nullopt;
  const os::VerifiedFolder folder = os::VerifiedFolder::open(root_sys_path, join_components(parts, parts.size() - 1));
  return hash_entry(folder, parts.back());
}

LocalTreeContentCache::LocalTreeContentCache(const std::vector<std::string>& root_folder_paths) {
  for (const std::string& path : root_folder_paths) {
    struct stat status{};
    // A missing root, or one that is itself a link, is dropped here for both kinds of look-up. The
    // order of the others is kept and decides which copy is found first.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) roots_.push_back(path);
  }
  for (const std::string& root : roots_) {
    // Depth first through folders opened one name at a time; links are not followed.
    const auto walk = [this](const auto& self, const os::VerifiedFolder& folder) -> void {
      for (const std::string& name : folder.entry_names()) {
        const auto status = folder.entry_status(name);
        if (!status) continue;
        if (status->is_directory()) {
          try {
            // Caught for each subfolder, so one that cannot be opened is skipped while its
            // siblings are still indexed.
            self(self, folder.open_folder(name));
          } catch (const std::exception& error) {
            QLOG_WARNING("Failure while walking {}. Error: {:>}", folder.entry_sys_path(name), error.what());
          }
          continue;
        }
        if (!is_migratable(*status)) continue;
        try {
          if (const auto hashed = hash_entry(folder, name)) {
            // Files with equal content and name in different folders gather in one list, in the
            // order they were walked, and are handed out one by one.
            index_[hashed->first][name].push_back(folder.entry_sys_path(name));
          }
        } catch (const std::exception& error) {
          QLOG_WARNING("Unable to get sha1 of file. Path: {} Error: {:>}", folder.entry_sys_path(name), error.what());
        }
      }
    };
    try {
      walk(walk, os::VerifiedFolder::open(root, ""));
    } catch (const std::exception& error) {
      QLOG_WARNING("Failure while walking {}. Error: {:>}", root, error.what());
    }
  }
}

LocalTreeContentCache::ContentPath LocalTreeContentCache::get_content_sys_path(const std::string& relative_path,
                                                                              const std::string& sha1) const {
  QLOG_DEBUG("Looking for a cached copy of {} with sha1 {}", relative_path, sha1);
  for (const std::string& root : roots_) {
    try {
      const auto hashed = migratable_file_sha1(root, relative_path);
      if (!hashed) continue;
      if (hashed->first != sha1) {
        QLOG_DEBUG("The cached copy of {} has sha1 {}, not {}", relative_path, hashed->first, sha1);
        // Another root may still hold the right content at this path.
        continue;
      }
      return ContentPath{.sys_path = os::join_path(root, join_components(components(relative_path), components(relative_path).size())),
                         .modification_time = hashed->second};
    } catch (const os::OSError& error) {
      // No such file, a file where a folder was expected, or a link on the way: this root simply
      // has no copy, which is not worth a warning.
      if (error.error_number() == ENOENT || error.error_number() == ENOTDIR || error.error_number() == ELOOP) continue;
      QLOG_WARNING("Unable to verify sha1 of cached file. Path: {} Error: {}", os::join_path(root, relative_path),
                   error.what());
    } catch (const std::exception& error) {
      QLOG_WARNING("Unable to verify sha1 of cached file. Path: {} Error: {}", os::join_path(root, relative_path),
                   error.what());
    }
  }
  QLOG_DEBUG("No cached copy of {}", relative_path);
  // An empty result tells the caller that no root had the content.
  return {};
}

// Each pass takes one path out of the index and checks it, so the loop ends with a verified file
// or when the list for this name runs out. With two paths listed and the first changed since, the
// second pass returns the second path.
std::pair<SHA1MatchType, std::optional<std::string>> LocalTreeContentCache::match_file_name_and_sha1(
    const std::string& relative_path, const std::string& sha1) {
  const std::vector<std::string> parts = components(relative_path);
  const std::string name = parts.empty() ? std::string() : parts.back();
  for (;;) {
    std::string candidate;
    {
      std::lock_guard lock(mutex_);
      if (index_released_) return {SHA1MatchType::NO_MATCH, std::nullopt};
      const auto by_sha1 = index_.find(sha1);
      if (by_sha1 == index_.end()) return {SHA1MatchType::NO_MATCH, std::nullopt};
      const auto by_name = by_sha1->second.find(name);
      // The content is known, but under other names or with its paths for this name used up. The
      // emptied list stays in the map, so later calls get this answer too, not NO_MATCH.
      if (by_name == by_sha1->second.end() || by_name->second.empty()) return {SHA1MatchType::MATCH_SHA1_ONLY, std::nullopt};
      // Taken out here, under the lock: no other look-up can be handed the same file.
      candidate = by_name->second.front();
      by_name->second.erase(by_name->second.begin());
    }
    // Still there, still a plain file, still the same content: else passed over (it is gone from the
    // index either way).
    try {
      const std::size_t slash = candidate.rfind('/');
      // For a file directly under "/" the part before the slash is empty, so the root is named
      // explicitly. "/x/a.txt" splits into "/x" and "a.txt".
      const std::string folder = slash == 0 ? "/" : candidate.substr(0, slash);
      // The lock is not held here, so hashing a large file does not hold up other look-ups.
      const auto hashed = hash_entry(os::VerifiedFolder::open(folder, ""), candidate.substr(slash + 1));
      if (hashed && hashed->first == sha1) return {SHA1MatchType::MATCH_SHA1_AND_FILE_NAME, candidate};
      QLOG_DEBUG("The cached file {} changed since it was indexed", candidate);
    } catch (const std::exception& error) {
      QLOG_DEBUG("The cached file {} is gone: {}", candidate, error.what());
    }
  }
}

void LocalTreeContentCache::cleanup_local_sha1_filename_map() {
  std::lock_guard lock(mutex_);
  index_.clear();
  // From here on match_file_name_and_sha1 answers NO_MATCH. A candidate taken out earlier can
  // still be returned, and get_content_sys_path goes on working because it does not use the index.
  index_released_ = true;
}

}  // namespace quarn
