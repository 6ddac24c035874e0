// Local native states the shadow tests build trees from: folders (inode, FOLDER) and files
// (inode, FILE, creation time 100), size 5 for files, not hidden.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sync/adapter/local_native_state.h"

namespace quarn::test_support {

// A folder's id leaves the third field empty where a file's id holds 100, so the ids of a folder
// and a file with the same inode differ in more than their type.
inline LocalNativeID folder_native_id(std::uint64_t inode) {
  return LocalNativeID{inode, NativeItemType::FOLDER, std::nullopt};
}
// The 100 equals the content_created_at that local_native_state sets, so a file's id and its state
// agree; change the two together.
inline LocalNativeID file_native_id(std::uint64_t inode) { return LocalNativeID{inode, NativeItemType::FILE, 100}; }

inline std::shared_ptr<const LocalNativeState> local_native_state(const LocalNativeID& id,
                                                                  std::optional<LocalNativeID> parent, std::string name,
                                                                  bool deleted = false) {
  // The id alone decides between folder and file, so the two cannot disagree within a state: a
  // file gets size 5 and update time 200, a folder 0 for both.
  const bool is_folder = id.native_item_type == NativeItemType::FOLDER;
  return LocalNativeState::make({.native_id = id,
                                 .item_type = is_folder ? ItemType::FOLDER : ItemType::FILE,
                                 .parent_native_id = parent,
                                 .name = std::move(name),
                                 .size = is_folder ? 0 : 5,
                                 .is_deleted = deleted,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .content_created_at = 100,
                                 .content_updated_at = is_folder ? 0 : 200,
                                 .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
}

}  // namespace quarn::test_support
