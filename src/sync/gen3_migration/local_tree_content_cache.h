// Files already on the computer that can stand in for downloads: the previous generation's sync
// folder (under its backup name), indexed by content.
//
// Two questions for a file the engine is about to download, given its path relative to the sync
// folder ("/"-separated) and the SHA-1 the service reports:
// - `get_content_sys_path`: an old file at the same relative path with that SHA-1, read from the
//   disk at every call (the index is not used);
// - `match_file_name_and_sha1`: an old file elsewhere with the same name and SHA-1, taken out of the
//   index so that it is handed out once only; `MATCH_SHA1_ONLY` when only the content is known.
// Every answer rests on a SHA-1 computed from the old file. Only regular files with one name are
// used: links (symbolic or hard) and special files are never hashed nor returned, and the same-path
// look-up reaches the file through folders opened one name at a time without following links, so a
// link anywhere on the path leads nowhere.
//
// Made by the migration (its files step), on that thread, which hashes every old file once. The
// look-ups come from several executor threads at once: `mutex_` guards the index, and is held only
// to take an entry out of it or to release it, never while the disk is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_AUTO_NAME_ENUM34(SHA1MatchType, MATCH_SHA1_AND_FILE_NAME, MATCH_SHA1_ONLY, NO_MATCH);

class LocalTreeContentCache {
 public:
  struct ContentPath {
    std::optional<std::string> sys_path;
    // "st_mtime" in 100-nanosecond units since 1970 (FileInfo's unit).
    std::optional<std::int64_t> modification_time;
  };

  // The roots are the given paths that are existing folders (not links), in order; the others are
  // dropped. Builds the index.
  explicit LocalTreeContentCache(const std::vector<std::string>& root_folder_paths);
  LocalTreeContentCache(const LocalTreeContentCache&) = delete;
  LocalTreeContentCache& operator=(const LocalTreeContentCache&) = delete;

  const std::vector<std::string>& roots() const { return roots_; }

  ContentPath get_content_sys_path(const std::string& relative_path, const std::string& sha1) const;
  std::pair<SHA1MatchType, std::optional<std::string>> match_file_name_and_sha1(const std::string& relative_path,
                                                                                const std::string& sha1);
  void cleanup_local_sha1_filename_map();

  // The SHA-1 (lower-case hex) and modification time of a migratable file: a regular file with one
  // name, entry `name` of the folder `folder_sys_path` reached without following links; none for
  // anything else. Raises the system's error when it cannot be read.
  static std::optional<std::pair<std::string, std::int64_t>> migratable_file_sha1(const std::string& root_sys_path,
                                                                                  const std::string& relative_path);

 private:
  std::vector<std::string> roots_;
  mutable std::mutex mutex_;  // guards index_ and index_released_
  // SHA-1 -> file name -> system paths.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> index_;
  bool index_released_ = false;
};

}  // namespace quarn
