/*
 * Adds attribute changes and folder creation on top of an `OSFS` rooted at one folder. Mutability
 * is kept in the read-only attribute: the code reads the current attributes, computes the wanted
 * ones and writes only if they differ. Setting mutability and creating folders report failures
 * through `quarn_convert_os_errors`, whereas hiding a folder and enabling content search log a
 * warning and carry on, so their callers can't tell whether they worked.
 */
#include "platform/local_os_fs/local_os_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "log/log.h"
#include "os/file_attributes.h"
#include "platform/file_attributes.h"
#include "os/verified_folder.h"
#include "os/os_error.h"
#include "util/fs_errors.h"

namespace quarn {

// `extended_api_` is built from `api_`, so `api_` must stay declared before it in the class.
LocalOSFS::LocalOSFS(std::shared_ptr<const OSFS> os_fs) : api_(std::move(os_fs)), extended_api_(api_) {}

LocalOSFS::LocalOSFS(const std::string& root_sys_path) : LocalOSFS(std::make_shared<const OSFS>(root_sys_path)) {}

void LocalOSFS::set_folder_hidden(const std::string& folder_sys_path) const {
  try {
    set_file_attributes(folder_sys_path, os::FILE_ATTRIBUTE_HIDDEN);
  } catch (const std::exception& error) {
    QLOG_WARNING("Got error trying to set folder named {} as hidden in Windows. Currently swallowing error: {}",
                 folder_sys_path, error.what());
  }
}

namespace {

// Changes the read-only bit alone: hidden plus read-only made mutable leaves hidden.
std::uint32_t with_mutability(std::uint32_t attributes, bool is_mutable) {
  return is_mutable ? attributes & ~os::FILE_ATTRIBUTE_READONLY : attributes | os::FILE_ATTRIBUTE_READONLY;
}

}  // namespace

// Outer slashes are trimmed before the split: "/a/b/c.txt/" gives parent "a/b" and name "c.txt",
// "/c.txt" gives an empty parent, meaning the root, and "/" leaves nothing, so the root itself is
// changed.
void LocalOSFS::set_item_mutability(std::string_view path, bool is_mutable) const {
  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const std::string sys_path = path_to_sys_path(path);
  quarn_convert_os_errors("set_item_mutability", sys_path, [&] {
    if (relative.empty()) {
      // The root itself: no folder of the tree leads to it.
      const std::uint32_t attributes = os::get_file_attributes(sys_path);
      const std::uint32_t wanted = with_mutability(attributes, is_mutable);
      if (wanted != attributes) set_file_attributes(sys_path, wanted);
      return;
    }
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    set_item_mutability(os::VerifiedFolder::open(root_sys_path(), parent), name, is_mutable);
  });
}

// Reads and writes through the parent's open descriptor, so both steps act in the same folder even
// if its path is renamed in between.
void LocalOSFS::set_item_mutability(const os::VerifiedFolder& parent, const std::string& name, bool is_mutable) const {
  const std::string sys_path = parent.entry_sys_path(name);
  quarn_convert_os_errors("set_item_mutability", sys_path, [&] {
    const std::uint32_t attributes = os::get_file_attributes_at(parent.fd(), name, sys_path);
    const std::uint32_t wanted = with_mutability(attributes, is_mutable);
    if (wanted != attributes) set_file_attributes_at(parent.fd(), name, wanted, sys_path);
  });
}

// Creates the folder and its missing parents but insists that the folder itself is new: an
// existing one raises EEXIST. The return value is the argument as it was passed, not its
// normalised form.
std::string LocalOSFS::mkdir_with_normalized_sys_path(const std::string& sys_path) {
  quarn_convert_os_errors("mkdir_with_normalized_sys_path", sys_path, [&] {
    std::filesystem::path path = std::filesystem::path(sys_path).lexically_normal();
    // A trailing slash survives normalisation as an empty last component; "/a/b/" becomes "/a/b"
    // here.
    if (path.filename().empty()) path = path.parent_path();
    std::vector<std::filesystem::path> missing;
    // Climbs from the target to the nearest existing ancestor. With only "/a" present, "/a/b/c"
    // collects "/a/b/c" and then "/a/b". As `lstat` doesn't follow links, a dangling link counts
    // as existing.
    for (auto p = path; !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) break;
      if (errno != ENOENT) os::raise_last_os_error("Cannot create folder", p.string());
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    if (missing.empty() || missing.front() != path) os::raise_os_error(EEXIST, "Cannot create folder", sys_path);
    // Runs backwards so that parents are made first. EEXIST is accepted for a parent that someone
    // else has just created, but not for the target, so success means this call made it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && !(errno == EEXIST && *it != path)) {
        os::raise_last_os_error("Cannot create folder", it->string());
      }
    }
  });
  return sys_path;
}

void LocalOSFS::enable_file_content_search(const std::string& file_sys_path) const {
  try {
    std::uint32_t attributes = os::get_file_attributes(file_sys_path);
    // Clears just this one bit and keeps the others; nothing is written if the file is already
    // open to indexing.
    if (attributes & os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) {
      set_file_attributes(file_sys_path, attributes & ~os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    }
  } catch (const std::exception& error) {
    QLOG_WARNING(
        "Got error trying to enable content search for a file named {} in Windows. Currently swallowing error: {}",
        file_sys_path, error.what());
  }
}

}  // namespace quarn
