/*
 * Turns the drive's node records into local native states in two steps. The record first becomes a
 * node with unsigned inodes and tick times, and that node then becomes the state; callers may also
 * enter at the second step with a node of their own, whose times must already be in ticks.
 */
#include "sync/adapter/morvik_native_state_builder.h"

#include <stdexcept>

namespace quarn {

MorvikNode morvik_node_from(const MorvikNodeMetadata& node_metadata) {
  // A record time of 12 seconds becomes 120,000,000 ticks.
  return MorvikNode{.inode_id = static_cast<std::uint64_t>(node_metadata.inode_id),
                    .parent_id = static_cast<std::uint64_t>(node_metadata.parent_id),
                    .name = node_metadata.name,
                    .is_folder = node_metadata.is_folder,
                    .created_at_timestamp = node_metadata.created_at_timestamp * kMorvikTicksPerSecond,
                    .modified_at_timestamp = node_metadata.modified_at_timestamp * kMorvikTicksPerSecond,
                    .size = node_metadata.size};
}

std::shared_ptr<const LocalNativeState> MorvikNativeStateBuilder::native_state_from_node_metadata(
    const MorvikNode& node) const {
  if (node.inode_id == 0) return nullptr;
  // Without a configured root inode no node counts as the root.
  const bool is_root = root_inode_id_ && node.inode_id == *root_inode_id_;
  const int kind = node.is_folder ? NativeItemType::FOLDER : NativeItemType::FILE;
  const ItemType item_type = node.is_folder ? ItemType::FOLDER : ItemType::FILE;
  // The syncability rule below is given this name, so for the root it judges an empty one whatever
  // the record says.
  const std::string name = is_root ? std::string() : node.name;
  std::optional<LocalNativeID> parent;
  // The record names only the parent's inode, so the parent's id carries no creation time, unlike
  // the node's own.
  if (!is_root) parent = build_local_native_id(node.parent_id, NativeItemType::FOLDER, std::nullopt);
  return LocalNativeState::make(
      {.native_id = build_local_native_id(node.inode_id, kind, node.created_at_timestamp),
       .item_type = item_type,
       .parent_native_id = parent,
       .name = name,
       .size = node.is_folder ? 0 : node.size,
       .is_deleted = false,
       .syncability = syncability_rule_(name, item_type, LocalNativeState::EMPTY_ATTRIBUTES),
       .checksum = std::nullopt,
       .content_created_at = node.created_at_timestamp,
       .content_updated_at = node.is_folder ? 0 : node.modified_at_timestamp,
       .attributes = LocalNativeState::EMPTY_ATTRIBUTES,
       .package_folder_transition = std::nullopt});
}

void MorvikNativeStateBuilder::native_state() const {
  throw std::runtime_error("This should never be called in Quarn for Desktop");
}

}  // namespace quarn
