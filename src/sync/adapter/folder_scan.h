// A breadth-first walk of a local folder tree that notices folders moved or replaced while it
// walks, and the check behind it.
//
// `FolderScan` returns every item of one folder before any item of its subfolders, in the order
// the file system lists them, each as (file information, path, parent's native id). Around every
// read and every listing it checks that the parent's path still carries the parent's native id,
// so a folder moved during the walk shows up as `InvalidNativeID` instead of silently mixing two
// trees. A failed node has been consumed and stays available as `last_tree_node()`; the caller
// collects such nodes and hands them back with `retry_nodes` for another attempt in the same walk.
// Packages (Mac bundles) are entered only when the walk is told so. A walk given a listing filter
// reads the children only of the folders the filter accepts (a walk of part of a tree); without
// one it reads every folder. The walk never crosses into
// another file system: an entry on another device than the root's (a disk or a bind mount mounted
// inside the sync folder) is handed out marked `on_another_file_system`, and its children are not
// read.
//
// How Linux reads it: the walk opens the sync root once and resolves every path from that
// descriptor. A folder is opened (`openat`, never following a link), its identity checked on the
// open descriptor, its entries read with `getdents64`, and each entry examined with one `statx`
// (with the birth time) relative to the folder's descriptor, so nothing else costs a system call
// per entry: each folder adds a handful (open, identity, listing, the closing check of its path,
// close, and one check of its path when its first child is handed out). The children of a folder
// are therefore read when the folder is handed out, not each when it is; a child whose parent's
// path no longer carries the parent's native id when the parent's children start to be handed out
// fails as `InvalidNativeID`, as the reading of that child would. Nodes handed back through
// `retry_nodes` are read again by their paths, checked around each read.
//
// A walk is used by one thread at a time; the `LocalOSFS` it reads must outlive it. It holds the
// root's descriptor and one folder's descriptor at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/local_os_fs/local_os_fs.h"
#include "platform/os_fs_ext/file_info.h"
#include "util/native_id.h"

namespace quarn {

// The item at a path does not carry the expected native id.
class InvalidNativeID : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An item still to be visited: its parent's native id and path, and its name. No parent path marks
// a walk's starting item addressed by its own path.
struct TreeNode {
  std::optional<LocalNativeID> parent_native_id;
  std::optional<std::string> parent_path;
  std::string name;
  bool operator==(const TreeNode&) const = default;
};

// Checks that an operation ran on the item it was meant for.
class PathNativeIDValidator {
 public:
  explicit PathNativeIDValidator(const LocalOSFS& local_os_fs) : local_os_fs_(local_os_fs) {}

  // Runs `operation()`; with a native id given, the item at `path` must carry it before the
  // operation and, when the operation returned, after it (`InvalidNativeID` otherwise, also when
  // nothing is at the path any more). An
  // operation that fails skips the closing check; its error propagates.
  template <typename Operation>
  auto validate(const std::string& path, const std::optional<LocalNativeID>& native_id, Operation&& operation) {
    if (native_id) check(path, *native_id);
    if constexpr (std::is_void_v<decltype(operation())>) {
      operation();
      if (native_id) check(path, *native_id);
    } else {
      auto result = operation();
      if (native_id) check(path, *native_id);
      return result;
    }
  }

 private:
  void check(const std::string& path, const LocalNativeID& native_id) const;

  const LocalOSFS& local_os_fs_;
};

struct FolderScanEntry {
  FileInfo file_info;
  std::string path;
  std::optional<LocalNativeID> parent_native_id;
  // The entry lies on another file system than the sync root (a mount point): not walked into.
  bool on_another_file_system = false;
};

class FolderScan {
 public:
  // What the walk made of the system, for measurements.
  struct Counters {
    std::uint64_t folders_listed = 0;
    std::uint64_t entries_examined = 0;
  };

  // Whether the children of a folder just read are to be read too.
  using ListingFilter = std::function<bool(const FolderScanEntry& folder)>;

  FolderScan(std::string name, std::optional<std::string> parent_path, std::optional<LocalNativeID> parent_native_id,
             const LocalOSFS& local_os_fs, bool scanning_a_mac_package = false);
  ~FolderScan();
  FolderScan(const FolderScan&) = delete;
  FolderScan& operator=(const FolderScan&) = delete;

  // The next item, or none when the walk is done. Raises `InvalidNativeID` or a file-system error
  // for the node just taken (see `last_tree_node`).
  std::optional<FolderScanEntry> next();
  bool is_empty() const { return fringe_.empty(); }
  const std::optional<TreeNode>& last_tree_node() const { return last_tree_node_; }
  // Appends nodes to the end of the fringe.
  void retry_nodes(const std::vector<TreeNode>& nodes);
  const Counters& counters() const { return counters_; }
  // Set before the first `next`.
  void set_listing_filter(ListingFilter filter) { listing_filter_ = std::move(filter); }

 private:
  // A node of the fringe. The children of a listed folder arrive with their record (or the error
  // number of its reading); the first of them carries the check of the parent's path.
  struct Pending {
    TreeNode node;
    std::optional<FileInfo> info;
    int error = 0;
    bool first_of_folder = false;
    bool on_another_file_system = false;
  };

  FileInfo read_node(const TreeNode& node, const std::string& path);
  void list_children(const std::string& path, const LocalNativeID& native_id);
  // The native id the item at `path` carries now (none when nothing is there).
  std::optional<LocalNativeID> native_id_at(const std::string& path) const;
  int root_fd();

  const LocalOSFS& local_os_fs_;
  PathNativeIDValidator validator_;
  bool scanning_a_mac_package_;
  std::deque<Pending> fringe_;
  std::optional<TreeNode> last_tree_node_;
  int root_fd_ = -1;
  std::uint64_t root_device_ = 0;  // read with root_fd_
  bool ids_hold_creation_time_ = false;
  bool current_folder_moved_ = false;  // the parent of the children being handed out moved
  Counters counters_;
  ListingFilter listing_filter_;
};

}  // namespace quarn
