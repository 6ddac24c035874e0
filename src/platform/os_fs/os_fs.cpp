/*
 * Presents one folder of the disk as a file system with its own "/". Methods that take a
 * root-relative path first turn it into a system path with `get_sys_path`, which keeps it below
 * the root, then call the system or the `os` helpers and convert failures into family errors
 * carrying a system path. `get_path_from_sys_path` goes the other way, and `walk` uses both
 * directions. The only state is the root path, fixed at construction, so calls need no particular
 * order.
 */
#include "platform/os_fs/os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>

#include "desktop_utils/errors.h"
#include "desktop_utils/log/log.h"
#include "os/file_status.h"
#include "os/file_tree.h"
#include "util/fs_errors.h"
#include "util/path_components.h"
#include "util/sync_root_paths.h"

namespace quarn {

namespace {

[[noreturn]] void raise_path_error(std::string_view path, std::string_view why) {
  throw FSPathError(FSErrorInfo{.msg = std::string(why) + ": %(path)s", .path = std::string(path)});
}

int open_flags_for_mode(std::string_view mode) {
  std::string m(mode);
  // One "b" is dropped wherever it stands, so "rb+", "r+b" and "r+" all end as "r+". What is left
  // must match exactly, otherwise `ValueError` is thrown.
  if (auto at = m.find('b'); at != std::string::npos) m.erase(at, 1);
  if (m == "r") return O_RDONLY;
  if (m == "w") return O_WRONLY | O_CREAT | O_TRUNC;
  if (m == "a") return O_WRONLY | O_CREAT | O_APPEND;
  // `O_EXCL` makes the check and the creation one step, so an existing file is refused without a
  // race.
  if (m == "x") return O_WRONLY | O_CREAT | O_EXCL;
  if (m == "r+") return O_RDWR;
  if (m == "w+") return O_RDWR | O_CREAT | O_TRUNC;
  if (m == "a+") return O_RDWR | O_CREAT | O_APPEND;
  throw ValueError("Unsupported file mode: " + std::string(mode));
}

}  // namespace

OSFS::OSFS(const std::string& root_sys_path) : root_path_(get_existing_root_folder_sys_path(root_sys_path)) {}

std::string OSFS::get_sys_path(std::string_view path) const { return join_below_root(root_path_, path); }

std::string OSFS::get_path_from_sys_path(std::string_view sys_path) const {
  std::filesystem::path given(sys_path);
  if (!given.is_absolute()) raise_path_error(sys_path, "Not an absolute path");
  // Purely textual: "." and ".." are resolved without touching the disk, and links are not
  // resolved. With the root "/data/sync", "/data/sync/a/../b/" becomes "/data/sync/b/", loses its
  // last slash below and is returned as "/b".
  std::string normal = given.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (normal == root_path_) return "/";
  // With "/" as the root, the separator test below would look at the character after the first
  // slash and refuse "/a", so this case is answered first.
  if (root_path_ == "/") return normal;
  // The separator after the prefix matters: with the root "/data/sync", the path "/data/sync2"
  // shares all ten characters but has "2" at index 10 and is outside.
  if (normal.size() > root_path_.size() && normal.compare(0, root_path_.size(), root_path_) == 0 &&
      normal[root_path_.size()] == '/') {
    return normal.substr(root_path_.size());
  }
  raise_path_error(sys_path, "Path is outside the root of the file system");
}

bool OSFS::exists(std::string_view path) const {
  std::string sys_path = get_sys_path(path);
  return quarn_convert_os_errors("exists", sys_path, [&] { return os::find_file_status(sys_path).has_value(); });
}

void OSFS::make_folder(std::string_view path, mode_t mode) const {
  std::string sys_path = get_sys_path(path);
  // The process's umask still takes bits away from `mode`. Parents are not created.
  if (::mkdir(sys_path.c_str(), mode) != 0) raise_fs_error_for_errno("make_folder", sys_path);
}

void OSFS::remove(std::string_view path) const {
  std::string sys_path = get_sys_path(path);
  if (::unlink(sys_path.c_str()) != 0) {
    // Linux says EISDIR for a folder; some file systems say EPERM.
    int error = errno;
    // `errno` was saved above because `lstat` may overwrite it. EPERM becomes EISDIR only when the
    // item really is a folder; a true permission refusal keeps its own code.
    if (error == EPERM) {
      struct stat st {};
      if (::lstat(sys_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
    }
    raise_fs_error_for_errno("remove", sys_path, error);
  }
}

void OSFS::remove_folder(std::string_view path, bool force) const {
  std::string sys_path = get_sys_path(path);
  // Checked before either branch, so neither the plain nor the forced removal can reach the root.
  if (sys_path == root_path_) {
    throw FSResourceInvalidError(FSErrorInfo{
        .msg = "The root of the file system cannot be removed: %(path)s", .path = sys_path, .opname = "remove_folder"});
  }
  if (!force) {
    if (::rmdir(sys_path.c_str()) != 0) raise_fs_error_for_errno("remove_folder", sys_path);
    return;
  }
  struct stat st {};
  // `lstat` does not follow links, so a link to a folder fails the folder test below with ENOTDIR
  // and the tree it points to is left alone.
  if (::lstat(sys_path.c_str(), &st) != 0) raise_fs_error_for_errno("remove_folder", sys_path);
  if (!S_ISDIR(st.st_mode)) raise_fs_error_for_errno("remove_folder", sys_path, ENOTDIR);
  quarn_convert_os_errors("remove_folder", sys_path, [&] { os::remove_tree(sys_path); });
}

std::vector<std::string> OSFS::list_folder(std::string_view path) const {
  std::string sys_path = get_sys_path(path);
  auto entries = quarn_convert_os_errors("list_folder", sys_path, [&] { return os::list_folder(sys_path); });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

// Works through a queue: each folder taken from the front gives one step and adds its subfolders
// at the back. If "/a" holds the folder "b" and the file "c", its step has folders {b} and files
// {c}, and "/a/b" is queued. A folder that cannot be listed ends the whole walk with an error.
std::vector<OSFSWalkStep> OSFS::walk(std::string_view path) const {
  std::vector<OSFSWalkStep> steps;
  // The round trip through the system path brings the start into normal form, so the empty path
  // becomes "/" and the paths of the steps all begin with a slash.
  std::deque<std::string> fringe{get_path_from_sys_path(get_sys_path(path))};
  // Every folder is listed into this one list, and its names then moved into lists of their
  // exact size.
  std::vector<os::FolderEntry> entries;
  std::string sys_path;
  while (!fringe.empty()) {
    // The reference stays valid for this pass because `steps` grows only here, once per folder.
    OSFSWalkStep& step = steps.emplace_back(OSFSWalkStep{.path = std::move(fringe.front())});
    fringe.pop_front();
    sys_path = get_sys_path(step.path);
    quarn_convert_os_errors("walk", sys_path, [&] { os::list_folder(sys_path, entries); });
    const auto folders = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const os::FolderEntry& entry) { return entry.is_folder; }));
    step.folders.reserve(folders);
    step.files.reserve(entries.size() - folders);
    for (os::FolderEntry& entry : entries) {
      if (entry.is_folder) {
        // The child's path must be joined before the next line moves the name out of `entry`.
        fringe.push_back(os::join_path(step.path, entry.name));
        step.folders.push_back(std::move(entry.name));
      } else {
        step.files.push_back(std::move(entry.name));
      }
    }
  }
  return steps;
}

os::File OSFS::open(std::string_view path, std::string_view mode) const {
  // The mode is checked before the disk is touched, so a bad one creates or truncates nothing.
  int flags = open_flags_for_mode(mode);
  std::string sys_path = get_sys_path(path);
  return quarn_convert_os_errors("open", sys_path, [&] {
    os::File file = os::open_file(sys_path, flags);
    // Linux lets a folder be opened read-only, so the open file itself is checked. Asking the
    // descriptor rather than the path rules out a swap in between.
    if (os::get_file_status(file.fd()).is_directory()) os::raise_os_error(EISDIR, "Is a folder", sys_path);
    return file;
  });
}

void OSFS::copy(std::string_view source_path, std::string_view destination_path) const {
  std::string source = get_sys_path(source_path);
  std::string destination = get_sys_path(destination_path);
  os::File in = quarn_convert_os_errors("copy", source, [&] {
    // `O_NOFOLLOW` makes the open fail when the last part of the path is a link.
    os::File file = os::open_file(source, O_RDONLY | O_NOFOLLOW);
    auto status = os::get_file_status(file.fd());
    if (status.is_directory()) os::raise_os_error(EISDIR, "Is a folder", source);
    if (!status.is_regular_file()) os::raise_os_error(EINVAL, "Not a regular file", source);
    return file;
  });
  // Opened outside the `try` below: when `O_EXCL` refuses an existing destination, the clean-up
  // must not unlink that file. Errors from here on name the destination, those above the source.
  os::File out = quarn_convert_os_errors("copy", destination,
                                         [&] { return os::open_file(destination, O_WRONLY | O_CREAT | O_EXCL, 0666); });
  try {
    quarn_convert_os_errors("copy", destination, [&] {
      os::copy_file_contents(in, out);
      // An error reported at close also counts as a failed copy and removes the new file.
      out.close();
    });
  } catch (...) {
    ::unlink(destination.c_str());
    throw;
  }
}

void OSFS::copy_tree(std::string_view source_path, std::string_view destination_path) const {
  std::string source = get_sys_path(source_path);
  std::string destination = get_sys_path(destination_path);
  quarn_convert_os_errors("copy_tree", source, [&] {
    // Items of other types, such as sockets or pipes, come back as a list and are only logged; the
    // copy still counts as done.
    for (const std::string& left_out : os::copy_tree(source, destination)) {
      QLOG_WARNING("Not copying {}: it is neither a file, a folder nor a link", left_out);
    }
  });
}

}  // namespace quarn
