/*
 * Turns a drive snapshot into a tree of local native states in two passes. The cut picks one
 * folder under the volume root, makes it the root and keeps what hangs below it; the builder then
 * converts nodes to states and files them by native id in its own shadow. After construction,
 * lookups read only that shadow, not the node list.
 */
#include "sync/monitor/local/morvik/morvik_snapshot_native_state_builder.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "util/item_type.h"
#include "util/native_id.h"

namespace quarn {

namespace {

// A short listing of the nodes for an error message.
std::string describe(const std::vector<MorvikNodeMetadata>& nodes) {
  // Caps the message length: for 25 nodes the text holds 20 triples and then ", ... 25 nodes",
  // where 25 is the total and not the remainder.
  constexpr std::size_t kShown = 20;
  std::string text = "[";
  for (std::size_t i = 0; i < nodes.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, {}, '{}')", nodes[i].inode_id, nodes[i].parent_id, nodes[i].name);
  }
  if (nodes.size() > kShown) text += fmt::format(", ... {} nodes", nodes.size());
  return text + "]";
}

}  // namespace

// One pass suffices because a node is kept when its parent's inode is already in `accepted`, so
// parents must precede children. With volume root 2, a matching folder 10 under 2, then 11 under
// 10, 12 under 11 and 13 under 2, the result is 10, 11, 12.
MorvikSnapshotCut cut_snapshot_to_sync_folder(const MorvikFSSnapshot& snapshot, std::string_view root_name) {
  MorvikSnapshotCut cut;
  std::set<std::int64_t> accepted;
  bool root_found = false;
  for (const MorvikNodeMetadata& node : snapshot.nodes) {
    // Zero also stands for "no parent" on the new root, so inode 0 must not enter `accepted`, or
    // parentless nodes would be pulled into the subtree.
    if (node.inode_id == 0) continue;
    if (node.parent_id == snapshot.root_inode_id && node.is_folder && node.name == root_name) {
      if (root_found) {
        throw ValueError(fmt::format("More than one root node {} in {}", root_name, describe(snapshot.nodes)));
      }
      root_found = true;
      MorvikNodeMetadata root = node;
      root.parent_id = 0;
      root.name.clear();
      cut.root_inode_id = root.inode_id;
      // Nothing can be accepted before the root is, so the list is still empty here and the root
      // comes first.
      cut.nodes.insert(cut.nodes.begin(), std::move(root));
      accepted.insert(node.inode_id);
      continue;
    }
    if (accepted.contains(node.parent_id)) {
      accepted.insert(node.inode_id);
      cut.nodes.push_back(node);
    }
  }
  if (!root_found) throw ValueError(fmt::format("No root node {} in {}", root_name, describe(snapshot.nodes)));
  return cut;
}

MorvikSnapshotNativeStateBuilder::MorvikSnapshotNativeStateBuilder(std::int64_t root_inode_id,
                                                                   const std::vector<MorvikNodeMetadata>& all_nodes,
                                                                   LocalSyncabilityRule syncability_rule)
    : TreeNativeStateBuilder<NativeID>(
          NativeID(build_local_native_id(static_cast<std::uint64_t>(root_inode_id), NativeItemType::FOLDER, 0))) {
  const MorvikNativeStateBuilder builder(static_cast<std::uint64_t>(root_inode_id), std::move(syncability_rule));
  for (const MorvikNodeMetadata& node : all_nodes) {
    // A node that yields no state is left out, so `size()` can be smaller than the number of nodes
    // passed in.
    if (auto state = builder.native_state_from_node_metadata(node)) shadow_.update_with_native_state(std::move(state));
  }
}

NativeStatePtr MorvikSnapshotNativeStateBuilder::native_state(const NativeID& identifier,
                                                              const std::optional<NativeID>& /*parent_native_id*/) const {
  return shadow_.get_native_state(identifier);
}

std::vector<std::pair<NativeID, NativeStatePtr>> MorvikSnapshotNativeStateBuilder::children_native_states(
    const NativeID& parent_identifier, const NativeStatePtr& parent_native_state) const {
  std::vector<std::pair<NativeID, NativeStatePtr>> children;
  // A null parent state gives an empty list without a lookup.
  if (!parent_native_state || parent_native_state->item_type() == ItemType::FILE) return children;
  for (NativeStatePtr& child : shadow_.children(parent_identifier)) {
    // The id is read before the next line moves the pointer away.
    NativeID id = child->native_id();
    children.emplace_back(std::move(id), std::move(child));
  }
  return children;
}

}  // namespace quarn
