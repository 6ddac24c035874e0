#include "sync/scanner/local/gen4/local_tree_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_syncability.h"
#include "sync/core/syncability_rules.h"
#include "util/fs_errors.h"

namespace quarn {

std::string UnexpandableNode::path() const {
  if (!node.parent_path || node.parent_path->empty()) return node.name;
  return *node.parent_path + "/" + node.name;
}

LocalTreeScan::LocalTreeScan(const LocalOSFS& local_os_fs, LocalSyncabilityRule syncability_rule)
    : local_os_fs_(local_os_fs), walk_("", std::nullopt, std::nullopt, local_os_fs), builder_(local_os_fs, std::move(syncability_rule)) {}

std::optional<ScannedItemPtr> LocalTreeScan::next_item() {
  std::optional<FolderScanEntry> entry;
  try {
    entry = walk_.next();
  } catch (const FSResourceNotFoundError& error) {
    QLOG_INFO("Node {} was not found while its tree node was expanded; treating it as if it never existed: {}",
              walk_.last_tree_node() ? walk_.last_tree_node()->name : std::string(), error.what());
    return ScannedItemPtr();
  } catch (const FileSystemError& error) {
    QLOG_INFO("Error in expanding tree node {}: {}", walk_.last_tree_node() ? walk_.last_tree_node()->name : std::string(),
              error.what());
    remember_unexpandable(std::string(error.kind_name()), error.what(), error.error_number(),
                          walk_.last_tree_node() && is_acceptable_unexpandable_node(walk_.last_tree_node()->name, error));
    if (error.kind() == FSErrorKind::FSPermissionDeniedError) return refused_folder_item();
    return ScannedItemPtr();
  } catch (const InvalidNativeID& error) {
    QLOG_INFO("Error in expanding tree node {}: {}", walk_.last_tree_node() ? walk_.last_tree_node()->name : std::string(),
              error.what());
    remember_unexpandable("InvalidNativeID", error.what(), std::nullopt, false);
    return ScannedItemPtr();
  }
  if (!entry) return std::nullopt;
  std::shared_ptr<const LocalNativeState> state =
      builder_.native_state_from_file_info(entry->file_info, entry->path, entry->parent_native_id);
  if (entry->on_another_file_system) {
    // Another disk mounted inside the sync folder: its contents are not the sync folder's. Were
    // they walked, its unmounting would look like the deletion of everything below it.
    QLOG_INFO("{} lies on another file system than the sync root; it is not synced", entry->path);
    other_file_system_paths_.push_back(entry->path);
    NativeStateChanges changes;
    changes.syncability = SyncabilityValue(ItemSyncability::UNSUPPORTED, std::string(ItemStatusReason::LINK_OR_ALIAS));
    state = std::static_pointer_cast<const LocalNativeState>(state->copy_with_changes(changes));
  }
  return std::make_shared<const Gen4LocalScannedItem>(ScannedItemType::NEW_STATE, entry->file_info.native_id,
                                                      std::move(state), std::move(entry->path));
}

bool LocalTreeScan::is_on_another_file_system(const std::string& path) const {
  for (const std::string& mount : other_file_system_paths_) {
    if (path == mount || (path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/')) return true;
  }
  return false;
}

void LocalTreeScan::remember_unexpandable(std::string error_name, const std::string& message,
                                          std::optional<int> error_number, bool acceptable) {
  if (!walk_.last_tree_node()) return;
  unexpandable_nodes_.push_back(UnexpandableNode{.node = *walk_.last_tree_node(),
                                                 .error_name = std::move(error_name),
                                                 .error_message = message,
                                                 .error_number = error_number,
                                                 .acceptable = acceptable});
}

ScannedItemPtr LocalTreeScan::refused_folder_item() {
  if (unexpandable_nodes_.empty() || !walk_.last_tree_node() || !walk_.last_tree_node()->parent_native_id) return nullptr;
  UnexpandableNode& node = unexpandable_nodes_.back();
  const std::string path = node.path();
  try {
    FileInfo info = local_os_fs_.extended_api().get_file_info_from_path(path);
    if (info.native_id.native_item_type != NativeItemType::FOLDER) return nullptr;
    std::shared_ptr<const LocalNativeState> state =
        builder_.native_state_from_file_info(info, path, node.node.parent_native_id);
    node.refused_folder_state = state;
    return std::make_shared<const Gen4LocalScannedItem>(ScannedItemType::NEW_STATE, info.native_id, std::move(state),
                                                        path);
  } catch (const FileSystemError& error) {
    QLOG_INFO("The folder {} cannot be examined either: {}", path, error.what());
    return nullptr;
  }
}

std::vector<UnexpandableNode> LocalTreeScan::set_aside_refused_folders() {
  std::vector<UnexpandableNode> refused;
  std::erase_if(unexpandable_nodes_, [&](const UnexpandableNode& node) {
    if (!node.refused_folder_state) return false;
    refused.push_back(node);
    return true;
  });
  return refused;
}

void LocalTreeScan::retry_unexpandable_nodes() {
  QLOG_INFO("Retrying failed nodes. Adding {} items to the fringe", unexpandable_nodes_.size());
  std::vector<TreeNode> nodes;
  nodes.reserve(unexpandable_nodes_.size());
  for (const UnexpandableNode& node : unexpandable_nodes_) nodes.push_back(node.node);
  walk_.retry_nodes(nodes);
  unexpandable_nodes_.clear();
}

void LocalTreeScan::remove_acceptable_unexpandable_nodes() {
  std::erase_if(unexpandable_nodes_, [](const UnexpandableNode& node) {
    if (node.acceptable) QLOG_INFO("Removing acceptable unexpandable node from scan: {}", node.path());
    return node.acceptable;
  });
  std::vector<std::string> paths;
  for (const UnexpandableNode& node : unexpandable_nodes_) paths.push_back(node.path());
  QLOG_INFO("{} unexpandable nodes remain: {}.", unexpandable_nodes_.size(), fmt::join(paths, ", "));
}

}  // namespace quarn
