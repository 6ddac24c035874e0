// One walk of the sync folder for the mirror mode's local scanner: the breadth-first `FolderScan`
// (sync/adapter/folder_scan) from the sync root, each item turned into a `Gen4LocalScannedItem`
// with its `LocalNativeState`. A node the walk cannot read is remembered as unexpandable (with its
// error) and stands as a null item; the scan buffer decides whether to hand such nodes back to the
// walk, drop the ones the syncability rules accept, or give up on them. A node that vanished is
// treated as if it never existed, as the Windows build does. An entry on another file system (a
// mount point inside the sync folder) is handed out UNSUPPORTED / LINK_OR_ALIAS, a problem item,
// and its path is remembered: nothing below it is walked, uploaded or deleted. A folder whose
// listing is refused for want of permission (mode 000) is handed out with its own state all the
// same, so the shadow knows it, and stands as a refused unexpandable node: the buffer may set it
// aside after a retry, and the walk completes without what lies in it.
//
// A walk of part of the tree (`LocalPartialWalk`) hands out the sync root first (never listed
// unless the root is one of the folders to rescan), then each folder to rescan with its children.
// Below a folder rescanned without its subtree, only the folders the shadow does not know in that
// place (new, or moved in) are walked, with everything below them: their contents arrived
// unwatched; that choice holds for the whole walk, its retries included, whatever the shadow
// learns meanwhile. The folders whose children were read are remembered, so that the buffer can
// tell which of the shadow's items the walk should have met. A file with more than one name met by a
// partial walk is not handed out: the buffer walks the whole tree instead.
//
// Owned by the local full scan buffer; used on the monitor thread only. The `LocalOSFS` must
// outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/adapter/folder_scan.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/scanner/local/gen4/gen4_local_scanned_item.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn {

// A node the walk could not read, and why.
struct UnexpandableNode {
  TreeNode node;
  std::string error_name;     // the error's class name
  std::string error_message;
  std::optional<int> error_number;
  bool acceptable = false;    // `is_acceptable_unexpandable_node` of its name and error
  std::size_t walk_index = 0;  // which of the scan's walks met it (a partial walk has several)
  // A folder whose listing was refused for want of permission, and its own state (read from its
  // parent, which could be listed).
  std::shared_ptr<const LocalNativeState> refused_folder_state;

  // Its path below the sync root (the parent's path joined with its name).
  std::string path() const;
};

// A folder to rescan: its path below the sync root ("" for the root) and its parent's native id.
struct LocalRescanFolder {
  std::string path;
  std::optional<LocalNativeID> parent_native_id;
  bool with_subtree = false;  // every folder below it is read too
  // Folders below it (paths below the sync root) read with everything below them, and the folders
  // on the way to them: named by notices, but not known to the shadow at their paths.
  std::vector<std::string> read_whole;
  bool operator==(const LocalRescanFolder&) const = default;
};

struct LocalPartialWalk {
  std::vector<LocalRescanFolder> folders;
  // Whether the shadow holds `child` inside `parent`.
  std::function<bool(const LocalNativeID& child, const LocalNativeID& parent)> known_in;
};

class LocalTreeScan final : public Scan {
 public:
  // A walk of the whole tree.
  explicit LocalTreeScan(const LocalOSFS& local_os_fs, LocalSyncabilityRule syncability_rule = local_syncability_rule());
  // A walk of the root and of the folders to rescan.
  LocalTreeScan(const LocalOSFS& local_os_fs, LocalPartialWalk partial_walk,
                LocalSyncabilityRule syncability_rule = local_syncability_rule());

  // A `NEW_STATE` item, a null item for a node that could not be read, or none at the end.
  std::optional<ScannedItemPtr> next_item() override;

  const std::vector<UnexpandableNode>& unexpandable_nodes() const { return unexpandable_nodes_; }
  // Hands the unexpandable nodes back to the walk (read again after what is queued) and forgets them.
  void retry_unexpandable_nodes();
  // The walk has nothing left and no node is unexpandable.
  bool has_completed_successfully() const;
  // Forgets the unexpandable nodes that may be left out quietly.
  void remove_acceptable_unexpandable_nodes();
  // A walk of part of the tree: the folders whose children it read (so far).
  bool is_partial() const { return partial_walk_.has_value(); }
  const std::vector<LocalNativeID>& listed_folders() const { return listed_folders_; }
  // A partial walk met a file with more than one name (not handed out): only a walk of the whole
  // tree meets all its names.
  bool met_hard_link() const { return met_hard_link_; }
  // Takes the refused folders out of the unexpandable nodes and returns them.
  std::vector<UnexpandableNode> set_aside_refused_folders();
  // The paths of the entries met on another file system than the sync root's.
  const std::vector<std::string>& other_file_system_paths() const { return other_file_system_paths_; }
  // Whether `path` is one of them or lies below one.
  bool is_on_another_file_system(const std::string& path) const;

 private:
  void remember_unexpandable(std::string error_name, const std::string& message, std::optional<int> error_number,
                             bool acceptable);
  // The item of the folder whose listing was just refused (null when it is not a folder below the
  // root or cannot be examined either); marks its unexpandable node as refused.
  ScannedItemPtr refused_folder_item();

  const LocalOSFS& local_os_fs_;
  // Whether a folder met in the walk of `folder` is to be read (a partial walk).
  bool lists(const LocalRescanFolder& folder, const FolderScanEntry& entry);
  FolderScan& walk() { return *walks_[current_]; }
  const FolderScan& walk() const { return *walks_[current_]; }

  // One walk from the root, or (a partial walk) the root's and one per folder to rescan, in turn.
  std::vector<std::unique_ptr<FolderScan>> walks_;
  std::size_t current_ = 0;
  std::optional<LocalPartialWalk> partial_walk_;
  std::vector<LocalNativeID> listed_folders_;
  std::unordered_set<LocalNativeID> new_folders_;  // walked with their subtrees
  bool met_hard_link_ = false;
  LocalNativeStateBuilder builder_;
  std::vector<UnexpandableNode> unexpandable_nodes_;
  std::vector<std::string> other_file_system_paths_;
};

}  // namespace quarn
