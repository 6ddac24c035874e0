// The drive mode's local shadow at start-up comes from the drive's file-system snapshot: the tree of
// every node the drive holds, parents before children.
//
// `cut_snapshot_to_sync_folder` keeps the sync folder's subtree of a snapshot whose root is the
// drive's volume: the sync folder is the folder of that name directly under the volume root (a
// folder of the same name deeper in the tree is an ordinary folder of the user's, never the root),
// and it becomes the root, with no parent and the empty name. No such folder, or more than one, is
// a ValueError: the drive's tree cannot be matched with the sync folder.
//
// `MorvikSnapshotNativeStateBuilder` is a tree builder over the (cut) snapshot: its identifiers are
// local native ids, its root the root inode's folder id; every node becomes a local native state of
// the drive (a node of inode 0 none) and goes, in node order, into a private shadow the builder
// walks. Built and walked on one thread (the monitor's start-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/adapter/morvik_drive.h"
#include "sync/adapter/morvik_native_state_builder.h"
#include "sync/core/fs_shadow.h"
#include "sync/core/tree_native_state_builder.h"

namespace quarn {

struct MorvikSnapshotCut {
  std::int64_t root_inode_id = 0;
  std::vector<MorvikNodeMetadata> nodes;  // the root first, then its subtree in snapshot order
};

// ValueError "No root node {} in {}" without a folder `root_name` under the snapshot's root, and
// "More than one root node {} in {}" with several.
MorvikSnapshotCut cut_snapshot_to_sync_folder(const MorvikFSSnapshot& snapshot, std::string_view root_name);

class MorvikSnapshotNativeStateBuilder final : public TreeNativeStateBuilder<NativeID> {
 public:
  MorvikSnapshotNativeStateBuilder(std::int64_t root_inode_id, const std::vector<MorvikNodeMetadata>& all_nodes,
                                   LocalSyncabilityRule syncability_rule = local_syncability_rule());

  // The private shadow's state of the native id (the parent is not used).
  NativeStatePtr native_state(const NativeID& identifier,
                              const std::optional<NativeID>& parent_native_id = std::nullopt) const override;
  // Nothing for a file; else every child of the parent's native id, as (native id, state).
  std::vector<std::pair<NativeID, NativeStatePtr>> children_native_states(
      const NativeID& parent_identifier, const NativeStatePtr& parent_native_state) const override;

  std::size_t size() const { return shadow_.size(); }

 private:
  FSShadow shadow_;
};

}  // namespace quarn
