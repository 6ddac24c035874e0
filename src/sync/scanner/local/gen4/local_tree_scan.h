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
// Owned by the local full scan buffer; used on the monitor thread only. The `LocalOSFS` must
// outlive it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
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
  // A folder whose listing was refused for want of permission, and its own state (read from its
  // parent, which could be listed).
  std::shared_ptr<const LocalNativeState> refused_folder_state;

  // Its path below the sync root (the parent's path joined with its name).
  std::string path() const;
};

class LocalTreeScan final : public Scan {
 public:
  explicit LocalTreeScan(const LocalOSFS& local_os_fs, LocalSyncabilityRule syncability_rule = local_syncability_rule());

  // A `NEW_STATE` item, a null item for a node that could not be read, or none at the end.
  std::optional<ScannedItemPtr> next_item() override;

  const std::vector<UnexpandableNode>& unexpandable_nodes() const { return unexpandable_nodes_; }
  // Hands the unexpandable nodes back to the walk (read again after what is queued) and forgets them.
  void retry_unexpandable_nodes();
  // The walk has nothing left and no node is unexpandable.
  bool has_completed_successfully() const { return walk_.is_empty() && unexpandable_nodes_.empty(); }
  // Forgets the unexpandable nodes that may be left out quietly.
  void remove_acceptable_unexpandable_nodes();
  // Takes the refused folders out of the unexpandable nodes and returns them.
  std::vector<UnexpandableNode> set_aside_refused_folders();
  const FolderScan& walk() const { return walk_; }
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
  FolderScan walk_;
  LocalNativeStateBuilder builder_;
  std::vector<UnexpandableNode> unexpandable_nodes_;
  std::vector<std::string> other_file_system_paths_;
};

}  // namespace quarn
