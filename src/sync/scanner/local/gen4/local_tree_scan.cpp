/*
 * Walks the sync folder, or chosen folders of it, and turns the entries met into scanned items,
 * one per call of next_item. The walk is a row of FolderScan objects worked through in order, with
 * current_ naming the one in use; a partial walk gives each a filter, lists, that decides which
 * folders are read. Folders that fail are kept in unexpandable_nodes_ with the index of their
 * walk, and the caller then drops the acceptable ones, sets refused ones aside or sends the rest
 * back for a retry. The walk is complete when that list and all the FolderScan objects are empty.
 */
#include "sync/scanner/local/gen4/local_tree_scan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_syncability.h"
#include "sync/core/syncability_rules.h"
#include "util/fs_errors.h"

namespace quarn {

// The root has an empty parent path or none, so its children get no leading slash: parent "a/b"
// and name "c" give "a/b/c", parent "" and name "c" give "c".
std::string UnexpandableNode::path() const {
  if (!node.parent_path || node.parent_path->empty()) return node.name;
  return *node.parent_path + "/" + node.name;
}

// One walk from the root without a filter; a partial walk differs by having partial_walk_ set,
// which next_item tests.
LocalTreeScan::LocalTreeScan(const LocalOSFS& local_os_fs, LocalSyncabilityRule syncability_rule)
    : local_os_fs_(local_os_fs), builder_(local_os_fs, std::move(syncability_rule)) {
  walks_.push_back(std::make_unique<FolderScan>("", std::nullopt, std::nullopt, local_os_fs));
}

LocalTreeScan::LocalTreeScan(const LocalOSFS& local_os_fs, LocalPartialWalk partial_walk,
                             LocalSyncabilityRule syncability_rule)
    : local_os_fs_(local_os_fs), partial_walk_(std::move(partial_walk)), builder_(local_os_fs, std::move(syncability_rule)) {
  // The root comes first (the scanner checks it); it is listed only when it is a folder to rescan.
  const auto root = std::find_if(partial_walk_->folders.begin(), partial_walk_->folders.end(),
                                 [](const LocalRescanFolder& folder) { return folder.path.empty(); });
  // A copy, because the filter below keeps it for the life of the walk. Without a root entry it is
  // an empty LocalRescanFolder, and list_root keeps the root from being listed.
  const LocalRescanFolder root_folder = root != partial_walk_->folders.end() ? *root : LocalRescanFolder{};
  const bool list_root = root != partial_walk_->folders.end();
  walks_.push_back(std::make_unique<FolderScan>("", std::nullopt, std::nullopt, local_os_fs));
  // The filters hold this, so the object must stay where it was built.
  walks_.back()->set_listing_filter([this, root_folder, list_root](const FolderScanEntry& entry) {
    if (entry.path.empty() && !list_root) return false;
    return lists(root_folder, entry);
  });
  for (const LocalRescanFolder& folder : partial_walk_->folders) {
    // The root already has the first walk; a second one would hand it out twice.
    if (folder.path.empty()) continue;
    // "a/b/c" splits into parent "a/b" and name "c"; "a" has no slash and gets the empty parent
    // path, the root.
    const std::size_t slash = folder.path.rfind('/');
    std::string parent_path = slash == std::string::npos ? std::string() : folder.path.substr(0, slash);
    std::string name = slash == std::string::npos ? folder.path : folder.path.substr(slash + 1);
    walks_.push_back(std::make_unique<FolderScan>(std::move(name), std::move(parent_path), folder.parent_native_id,
                                                  local_os_fs));
    walks_.back()->set_listing_filter([this, folder](const FolderScanEntry& entry) { return lists(folder, entry); });
  }
}

// Decides whether a partial walk reads a folder, and records the decision. A folder is read if it
// is the one to rescan, lies in a subtree to rescan, is named in read_whole or on the way to such
// a folder, or is not known to the shadow in its present place. Folders put into new_folders_ draw
// in everything below them.
bool LocalTreeScan::lists(const LocalRescanFolder& folder, const FolderScanEntry& entry) {
  const LocalNativeID& id = entry.file_info.native_id;
  // Decided once for the whole walk: a folder whose listing failed is met again on the retry, and
  // by then the shadow may hold the folder's own state, which this walk handed out (a refused
  // folder's, say). Asked again, the shadow would have the retry leave the folder unread and the
  // walk complete as if it had read it.
  if (new_folders_.contains(id)) return true;
  bool listed = folder.with_subtree || entry.path == folder.path;
  // With folder "a" and read_whole "a/b/c", "a" is listed as the folder itself, "a/b" as a step on
  // the way, and "a/b/c" joins new_folders_, so that "a/b/c/d" is listed through its parent below.
  for (const std::string& whole : folder.read_whole) {
    if (listed) break;
    if (whole == entry.path) {
      new_folders_.insert(id);
      listed = true;
    } else if (whole.size() > entry.path.size() && whole.starts_with(entry.path) && whole[entry.path.size()] == '/') {
      listed = true;  // on the way to it
    }
  }
  if (!listed) {
    // In doubt the folder is read: without a parent id or without known_in there is no telling
    // whether the shadow knows it. A known folder that was moved here from another parent is read
    // as well, since the question is asked for this parent.
    const bool below_new_folder = entry.parent_native_id && new_folders_.contains(*entry.parent_native_id);
    if (below_new_folder || !entry.parent_native_id || !partial_walk_->known_in ||
        !partial_walk_->known_in(id, *entry.parent_native_id)) {
      new_folders_.insert(id);
      listed = true;
    }
  }
  // These ids are where the buffer starts to look for deletes. A folder left unread must not get
  // in, or its contents would look deleted because they were not met.
  if (listed) listed_folders_.push_back(id);
  return listed;
}

// Both tests are needed: a failed folder has left its walk, so the walks alone may be empty while
// its contents are still unread.
bool LocalTreeScan::has_completed_successfully() const {
  if (!unexpandable_nodes_.empty()) return false;
  return std::all_of(walks_.begin(), walks_.end(), [](const auto& walk) { return walk->is_empty(); });
}

// There are three results: an item; a null pointer, when this step gave no item but the walk goes
// on; and none, when the walks have run out. A caller must not take the null pointer for the end.
// Errors about single nodes do not leave this method but are logged and, except for a vanished
// node, remembered for a retry.
std::optional<ScannedItemPtr> LocalTreeScan::next_item() {
  std::optional<FolderScanEntry> entry;
  try {
    entry = walk().next();
    // A loop, since several walks in a row may have nothing left, as after a retry that refilled
    // just some of them.
    while (!entry && current_ + 1 < walks_.size()) {
      ++current_;
      entry = walk().next();
    }
  } catch (const FSResourceNotFoundError& error) {
    QLOG_INFO("Node {} was not found while its tree node was expanded; treating it as if it never existed: {}",
              walk().last_tree_node() ? walk().last_tree_node()->name : std::string(), error.what());
    return ScannedItemPtr();
  } catch (const FileSystemError& error) {
    QLOG_INFO("Error in expanding tree node {}: {}", walk().last_tree_node() ? walk().last_tree_node()->name : std::string(),
              error.what());
    remember_unexpandable(std::string(error.kind_name()), error.what(), error.error_number(),
                          walk().last_tree_node() && is_acceptable_unexpandable_node(walk().last_tree_node()->name, error));
    // The folder exists though its contents cannot be read, so its own state is still handed out;
    // otherwise it would count as not met.
    if (error.kind() == FSErrorKind::FSPermissionDeniedError) return refused_folder_item();
    return ScannedItemPtr();
  } catch (const InvalidNativeID& error) {
    QLOG_INFO("Error in expanding tree node {}: {}", walk().last_tree_node() ? walk().last_tree_node()->name : std::string(),
              error.what());
    remember_unexpandable("InvalidNativeID", error.what(), std::nullopt, false);
    return ScannedItemPtr();
  }
  if (!entry) return std::nullopt;
  if (partial_walk_ && entry->file_info.attributes && entry->file_info.attributes->contains(FSItemAttribute::HARD_LINK)) {
    // Its other names may lie outside the folders this walk reads, where the shadow knows it: seen
    // here alone it would look moved.
    QLOG_INFO("{} has more than one name; the whole tree is walked", entry->path);
    // The buffer checks this when the walk ends and then asks for a walk of the whole tree, so
    // leaving the item out here loses nothing.
    met_hard_link_ = true;
    return ScannedItemPtr();
  }
  std::shared_ptr<const LocalNativeState> state =
      builder_.native_state_from_file_info(entry->file_info, entry->path, entry->parent_native_id);
  if (entry->on_another_file_system) {
    // Another disk mounted inside the sync folder: its contents are not the sync folder's. Were
    // they walked, its unmounting would look like the deletion of everything below it.
    QLOG_INFO("{} lies on another file system than the sync root; it is not synced", entry->path);
    // The buffer also uses these paths to withhold deletes of items the mount now hides.
    other_file_system_paths_.push_back(entry->path);
    NativeStateChanges changes;
    changes.syncability = SyncabilityValue(ItemSyncability::UNSUPPORTED, std::string(ItemStatusReason::LINK_OR_ALIAS));
    state = std::static_pointer_cast<const LocalNativeState>(state->copy_with_changes(changes));
  }
  return std::make_shared<const Gen4LocalScannedItem>(ScannedItemType::NEW_STATE, entry->file_info.native_id,
                                                      std::move(state), std::move(entry->path));
}

// Compares whole path parts: a mount at "m/disk" covers "m/disk" and "m/disk/x", but not
// "m/disk2".
bool LocalTreeScan::is_on_another_file_system(const std::string& path) const {
  for (const std::string& mount : other_file_system_paths_) {
    if (path == mount || (path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/')) return true;
  }
  return false;
}

// Works on the node the current walk tried last, so it must run before next() is called again.
// current_ is stored with it, because a retry has to go back to the same walk and its filter.
void LocalTreeScan::remember_unexpandable(std::string error_name, const std::string& message,
                                          std::optional<int> error_number, bool acceptable) {
  if (!walk().last_tree_node()) return;
  unexpandable_nodes_.push_back(UnexpandableNode{.node = *walk().last_tree_node(),
                                                 .error_name = std::move(error_name),
                                                 .error_message = message,
                                                 .error_number = error_number,
                                                 .acceptable = acceptable,
                                                 .walk_index = current_});
}

// Must directly follow remember_unexpandable, as it takes the last remembered node for the one
// that was refused. Returns null for a node without a parent id, for anything that is not a folder
// and for a folder that cannot be examined; such nodes get no state and stay ordinary failures.
ScannedItemPtr LocalTreeScan::refused_folder_item() {
  if (unexpandable_nodes_.empty() || !walk().last_tree_node() || !walk().last_tree_node()->parent_native_id) return nullptr;
  UnexpandableNode& node = unexpandable_nodes_.back();
  const std::string path = node.path();
  try {
    FileInfo info = local_os_fs_.extended_api().get_file_info_from_path(path);
    if (info.native_id.native_item_type != NativeItemType::FOLDER) return nullptr;
    std::shared_ptr<const LocalNativeState> state =
        builder_.native_state_from_file_info(info, path, node.node.parent_native_id);
    // This state is also the mark by which set_aside_refused_folders knows a refused folder.
    node.refused_folder_state = state;
    return std::make_shared<const Gen4LocalScannedItem>(ScannedItemType::NEW_STATE, info.native_id, std::move(state),
                                                        path);
  } catch (const FileSystemError& error) {
    QLOG_INFO("The folder {} cannot be examined either: {}", path, error.what());
    return nullptr;
  }
}

// Moves the refused folders out of the failed ones, so that they no longer keep the walk from
// completing. Other failures stay and still do.
std::vector<UnexpandableNode> LocalTreeScan::set_aside_refused_folders() {
  std::vector<UnexpandableNode> refused;
  std::erase_if(unexpandable_nodes_, [&](const UnexpandableNode& node) {
    if (!node.refused_folder_state) return false;
    refused.push_back(node);
    return true;
  });
  return refused;
}

// Puts the failed nodes back into their walks; the caller then goes on with next_item.
void LocalTreeScan::retry_unexpandable_nodes() {
  QLOG_INFO("Retrying failed nodes. Adding {} items to the fringe", unexpandable_nodes_.size());
  // Each node goes back to the walk it came from (which knows which of its folders to read).
  for (const UnexpandableNode& node : unexpandable_nodes_) {
    walks_[node.walk_index]->retry_nodes({node.node});
    // The earliest walk concerned must come up again, as next_item only moves forward: at walk 4
    // with failures from walks 2 and 3, current_ becomes 2.
    current_ = std::min(current_, node.walk_index);
  }
  // Emptied so that the list holds just the failures of the coming pass; old entries would keep
  // the walk from ever completing.
  unexpandable_nodes_.clear();
}

// Run before set_aside_refused_folders, this drops a node that is both acceptable and refused, so
// it is not reported as a refused folder.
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
