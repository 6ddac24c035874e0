/*
 * Walks a folder tree from a queue of pending nodes. `next` takes the front node and uses the
 * record its folder's listing stored or, for the starting node and retried ones, reads it by path;
 * for a folder to be entered, `list_children` appends the children at the back, which makes the
 * order breadth-first. A node leaves the queue before its reading can fail, so a throw costs that
 * node and the walk can go on. Listing a folder and handing out its children happen at different
 * times, so the folder's path is checked at both.
 */
#include "sync/adapter/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "os/file_status.h"
#include "platform/os_fs_ext/os_fs_ext.h"
#include "util/fs_errors.h"
#include "util/item_type.h"

namespace quarn {

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// An empty parent path stands for the root and adds no separator: "" and "a" give "a", while "a"
// and "b" give "a/b".
std::string join(const std::string& parent_path, const std::string& name) {
  return parent_path.empty() ? name : parent_path + "/" + name;
}

// Closes a descriptor when it goes.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, the second time perhaps after it was
  // reused for another file.
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A path of the rooted file system as a path below the root's descriptor (the rooted file system
// also takes paths that begin with a separator); "." for the root itself.
std::string below_root(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string(".") : std::string(path);
}

[[noreturn]] void moved_away(const std::string& path, const LocalNativeID& native_id) {
  throw InvalidNativeID(fmt::format("Nothing at '{}' carries the native id {} any more", path, native_id));
}

}  // namespace

// An absent item and an item with another id both end as `InvalidNativeID`, so callers handle a
// moved item in one place; other file-system errors pass through unchanged.
void PathNativeIDValidator::check(const std::string& path, const LocalNativeID& native_id) const {
  FileInfo info;
  try {
    info = local_os_fs_.extended_api().get_file_info_from_path(path, false);
  } catch (const FSResourceNotFoundError&) {
    // Nothing at the path carries the expected id either: the item moved away.
    throw InvalidNativeID(fmt::format("Nothing is at '{}', expected the native id {}", path, native_id));
  }
  if (info.native_id != native_id) {
    throw InvalidNativeID(fmt::format("The item at '{}' has the native id {}, not {}", path, info.native_id, native_id));
  }
}

FolderScan::FolderScan(std::string name, std::optional<std::string> parent_path,
                       std::optional<LocalNativeID> parent_native_id, const LocalOSFS& local_os_fs,
                       bool scanning_a_mac_package)
    : local_os_fs_(local_os_fs),
      validator_(local_os_fs),
      scanning_a_mac_package_(scanning_a_mac_package),
      ids_hold_creation_time_(local_native_ids_hold_creation_time()) {
  // Queued without a record or an error, which makes the first `next` read it by path.
  fringe_.push_back(Pending{.node = TreeNode{std::move(parent_native_id), std::move(parent_path), std::move(name)}});
}

FolderScan::~FolderScan() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// Opened on first need and then kept until the destructor. `O_PATH` suffices because the
// descriptor is used only as the base of relative lookups and for its own status, never for
// reading entries.
int FolderScan::root_fd() {
  if (root_fd_ < 0) {
    const std::string root = local_os_fs_.root_sys_path();
    root_fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) raise_fs_error_for_errno("open_folder", root);
    root_device_ = quarn_convert_os_errors("open_folder", root, [&] { return os::get_file_status(root_fd_); }).device;
  }
  return root_fd_;
}

// Uses `root_fd_` directly, so `root_fd()` must have run before; both callers see to that. A
// missing item and a path component that is no longer a folder both give none, which compares
// unequal to any expected id; other errors are raised.
std::optional<LocalNativeID> FolderScan::native_id_at(const std::string& path) const {
  os::FileStatus status;
  // The root is the open descriptor itself: every path of the walk is resolved from it.
  const std::string relative = below_root(path);
  if (relative == ".") {
    const os::FileStatus root =
        quarn_convert_os_errors("get_file_info_from_path", local_os_fs_.root_sys_path(), [&] { return os::get_file_status(root_fd_); });
    return file_info_from_status(root, path, false, ids_hold_creation_time_).native_id;
  }
  const int error = os::read_file_status_at(root_fd_, relative.c_str(), status);
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;
  if (error != 0) raise_fs_error_for_errno("get_file_info_from_path", local_os_fs_.path_to_sys_path(path), error);
  return file_info_from_status(status, path, false, ids_hold_creation_time_).native_id;
}

FileInfo FolderScan::read_node(const TreeNode& node, const std::string& path) {
  // A starting item without a parent path has no parent to check, so it is read without the guard.
  if (!node.parent_path) return local_os_fs_.extended_api().get_file_info_from_path(path);
  return validator_.validate(*node.parent_path, node.parent_native_id,
                             [&] { return local_os_fs_.extended_api().get_file_info_from_path(path); });
}

std::optional<FolderScanEntry> FolderScan::next() {
  if (fringe_.empty()) return std::nullopt;
  Pending pending = std::move(fringe_.front());
  fringe_.pop_front();
  // Recorded before anything can throw, and as a copy, since the parent's id is moved out of
  // `pending.node` further down.
  last_tree_node_ = pending.node;
  const TreeNode& node = pending.node;
  const std::string path = node.parent_path ? join(*node.parent_path, node.name) : node.name;

  FileInfo info;
  if (pending.info || pending.error != 0) {
    // A child read with its folder's listing: its parent must still be where the listing found it.
    if (pending.first_of_folder) {
      // One check serves all siblings: they sit next to each other in the queue, so the answer
      // holds until the next folder's first child replaces it. If a folder with three children has
      // moved, three calls in a row throw, each leaving its own child in `last_tree_node_`.
      root_fd();
      current_folder_moved_ = native_id_at(*node.parent_path) != node.parent_native_id;
    }
    if (current_folder_moved_) moved_away(*node.parent_path, *node.parent_native_id);
    if (pending.error != 0) {
      raise_fs_error_for_errno("get_file_info_from_path", local_os_fs_.path_to_sys_path(path), pending.error);
    }
    info = std::move(*pending.info);
  } else {
    info = read_node(node, path);
  }
  // Taken now because `info` is moved into the entry on the next line.
  const int kind = info.native_id.native_item_type;
  FolderScanEntry entry{std::move(info), path, std::move(pending.node.parent_native_id), pending.on_another_file_system};
  // The filter comes last, so it is asked only about folders that would otherwise be listed.
  if (!entry.on_another_file_system &&
      (kind == NativeItemType::FOLDER || (scanning_a_mac_package_ && kind == NativeItemType::PACKAGE)) &&
      (!listing_filter_ || listing_filter_(entry))) {
    // If the listing throws, the folder itself is not handed out either; a retry of its node reads
    // and lists it again.
    list_children(entry.path, entry.file_info.native_id);
  }
  return entry;
}

// Appends the children of one folder to the queue. When reading the entries fails or the folder
// turns out to have moved, the queue is cut back to its earlier length, so that no partial listing
// stays behind and a retry does not produce duplicates.
void FolderScan::list_children(const std::string& path, const LocalNativeID& native_id) {
  const int root = root_fd();
  const std::string sys_path = local_os_fs_.path_to_sys_path(path);
  ScopedFd folder(::openat(root, below_root(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    // Gone, or no longer a folder (a link counts as none): not the item the walk found there.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) moved_away(path, native_id);
    raise_fs_error_for_errno("list_folder", sys_path);
  }
  os::FileStatus status = quarn_convert_os_errors("list_folder", sys_path, [&] { return os::get_file_status(folder.get()); });
  // Compared on the open descriptor, so the entries read below belong to the very folder that was
  // checked, even if its path is changed meanwhile.
  if (file_info_from_status(status, path, false, ids_hold_creation_time_).native_id != native_id) {
    moved_away(path, native_id);
  }
  ++counters_.folders_listed;

  constexpr std::size_t kBufferSize = 32 * 1024;
  // One buffer per thread is enough: listings never nest, because subfolders are queued rather
  // than entered from here.
  thread_local const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  const std::size_t first = fringe_.size();
  for (;;) {
    const ssize_t read = ::getdents64(folder.get(), buffer.get(), kBufferSize);
    if (read < 0) {
      if (errno == EINTR) continue;
      // Saved first, as shrinking the queue may overwrite `errno`.
      const int error = errno;
      fringe_.resize(first);
      raise_fs_error_for_errno("list_folder", sys_path, error);
    }
    if (read == 0) break;
    for (ssize_t at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      // Records vary in length. The step is made before the `continue`s below, or a skipped entry
      // would be examined forever.
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      ++counters_.entries_examined;
      Pending child{.node = TreeNode{native_id, path, std::string(entry->d_name)}};
      const int error = os::read_file_status_at(folder.get(), entry->d_name, status);
      if (error == ENOENT) continue;  // removed since the listing: as if it never existed
      if (error != 0) {
        // Kept for `next` to raise when this child's turn comes, so one unreadable entry does not
        // fail its whole folder.
        child.error = error;
      } else {
        child.info = file_info_from_status(status, child.node.name, true, ids_hold_creation_time_);
        child.on_another_file_system = status.device != root_device_;
      }
      fringe_.push_back(std::move(child));
    }
  }
  // The folder must still be at its path, or the children's paths would lead elsewhere.
  if (below_root(path) != "." && native_id_at(path) != native_id) {
    fringe_.resize(first);
    moved_away(path, native_id);
  }
  // With 4 nodes queued before and 3 children added, `first` is 4 and index 4 gets the mark. An
  // empty folder adds nothing, so there is no element to mark.
  if (fringe_.size() > first) fringe_[first].first_of_folder = true;
}

void FolderScan::retry_nodes(const std::vector<TreeNode>& nodes) {
  // Only the node is queued, without a record or an error, which sends it through `read_node` for
  // a fresh reading.
  for (const TreeNode& node : nodes) fringe_.push_back(Pending{.node = node});
}

}  // namespace quarn
