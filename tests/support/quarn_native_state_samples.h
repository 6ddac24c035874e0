// Cloud native states for the tests of the cloud scanner and its stores: files (size 12, checksum
// "abc") and folders under the folder "0", owned by "u1", syncable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sync/adapter/quarn_native_state.h"
#include "sync/scanner/quarn/quarn_scanned_item.h"

namespace quarn::test_support {

// The item type given here is what cloud_state later reads back from the id to choose between the
// file and the folder values, so a test picks the kind of state by picking the id.
inline QuarnNativeID cloud_file_id(const std::string& id) { return QuarnNativeID(id, ItemType::FILE); }
inline QuarnNativeID cloud_folder_id(const std::string& id) { return QuarnNativeID(id, ItemType::FOLDER); }

inline std::shared_ptr<const QuarnNativeState> cloud_state(const QuarnNativeID& id, std::string name,
                                                           std::optional<LockState> lock = std::nullopt,
                                                           bool deleted = false) {
  // The id holds its type as a converted value, hence the comparison with
  // item_type_value(ItemType::FOLDER). A folder gets size 0 and no checksum, a file 12 and "abc".
  const bool folder = id.native_item_type == item_type_value(ItemType::FOLDER);
  return QuarnNativeState::make({.native_id = id,
                                 .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                 .parent_native_id = cloud_folder_id("0"),
                                 .name = std::move(name),
                                 .size = folder ? 0 : 12,
                                 .is_deleted = deleted,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .checksum = folder ? std::nullopt : std::optional<std::string>("abc"),
                                 .owner_id = "u1",
                                 .lock_state = std::move(lock)});
}

// The same id goes into the item and into its state, so they always match. The state takes
// cloud_state's defaults, no lock and not deleted, and an absent sequence_id is passed on as
// absent.
inline QuarnScannedItemPtr cloud_item(const QuarnNativeID& id, std::optional<std::int64_t> sequence_id,
                                      const std::string& name = "a.txt") {
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, id, cloud_state(id, name), sequence_id);
}

}  // namespace quarn::test_support
