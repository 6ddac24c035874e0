// One walk of the sync folder for the mirror mode's local scanner: the breadth-first `FolderScan`
// (sync/adapter/folder_scan) from the sync root, each item turned into a `Gen4LocalScannedItem`
// with its `LocalNativeState`. A node the walk cannot read is remembered as unexpandable (with its
// error) and stands as a null item; the scan buffer decides whether to hand such nodes back to the
// walk, drop the ones the syncability rules accept, or give up on them. A node that vanished is
// treated as if it never existed, as the Windows build does. An entry on another file system (a
// mount point inside the sync folder) is handed out UNSUPPORTED / LINK_OR_ALIAS, a problem item,
// and its path is remembered: nothing below it is walked, uploaded or deleted.
//
// Owned by the local full scan buffer; used on the monitor thread only. The `LocalOSFS` must
// outlive it.
#pragma once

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
  const FolderScan& walk() const { return walk_; }
  // The paths of the entries met on another file system than the sync root's.
  const std::vector<std::string>& other_file_system_paths() const { return other_file_system_paths_; }
  // Whether `path` is one of them or lies below one.
  bool is_on_another_file_system(const std::string& path) const;

 private:
  void remember_unexpandable(std::string error_name, const std::string& message, std::optional<int> error_number,
                             bool acceptable);

  FolderScan walk_;
  LocalNativeStateBuilder builder_;
  std::vector<UnexpandableNode> unexpandable_nodes_;
  std::vector<std::string> other_file_system_paths_;
};

}  // namespace quarn
