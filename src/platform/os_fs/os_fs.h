// The rooted file-system object: one folder of the local disk seen as a file system of its own.
//
// Paths are relative to the root and use "/" (a leading "/" is allowed; the empty path is the
// root); a sys path is the absolute path of the operating system. A path may not leave the root:
// ".." beyond it is refused with `FSPathError`. Every failure is an error of the file-system error
// family (util/fs_errors), carrying the sys path of the item. Links are never followed, except
// by `open`, which opens what the path names as the system does.
//
// An `OSFS` holds nothing but its root path; any thread may use it, also several at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace quarn {

// One folder of a walk: its path and the names of the folders and files in it (links and other
// non-folders count as files).
struct OSFSWalkStep {
  std::string path;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

class OSFS {
 public:
  // `root_sys_path` must name an existing folder (else `FSResourceNotFoundError` or
  // `FSResourceInvalidError`); it is made absolute and normalised, links in it are kept.
  explicit OSFS(const std::string& root_sys_path);

  // The absolute path of the root, without a trailing separator (except for "/").
  const std::string& root_path() const noexcept { return root_path_; }

  std::string get_sys_path(std::string_view path) const;
  // The root-relative path, with a leading "/", of an absolute path inside the root; a path
  // outside the root is refused with `FSPathError`.
  std::string get_path_from_sys_path(std::string_view sys_path) const;

  // Whether something (a link included, even a dangling one) is at the path.
  bool exists(std::string_view path) const;
  // Creates one folder; an existing item gives `FSDestinationExistsError`, a missing parent
  // `FSResourceNotFoundError`.
  void make_folder(std::string_view path, mode_t mode = 0777) const;
  // Deletes one file (or link); a folder gives `FSResourceInvalidError`.
  void remove(std::string_view path) const;
  // Deletes an empty folder (`FSDirectoryNotEmptyError` otherwise); with `force`, everything in it
  // first. The root itself is never removed (`FSResourceInvalidError`).
  void remove_folder(std::string_view path, bool force = false) const;
  // The names of a folder's children, in the order the file system gives them.
  std::vector<std::string> list_folder(std::string_view path) const;
  // Every folder of the tree below `path` (parents before children), breadth first.
  std::vector<OSFSWalkStep> walk(std::string_view path = {}) const;
  // Opens a file; `mode` is "rb", "wb", "ab", "r+b", "w+b", "a+b" or "xb" (create, must not exist),
  // the "b" being optional.
  os::File open(std::string_view path, std::string_view mode = "rb") const;
  // Copies one file's content to a new file; an existing destination gives `FSDestinationExistsError`.
  void copy(std::string_view source_path, std::string_view destination_path) const;
  // Copies a folder tree to a destination that must not exist.
  void copy_tree(std::string_view source_path, std::string_view destination_path) const;

 private:
  std::string root_path_;
};

}  // namespace quarn
