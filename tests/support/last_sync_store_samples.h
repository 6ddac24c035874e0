// For tests that build a side's shadow from a real last-sync item store: the two roots and pairs of
// synced items (a local item and its cloud counterpart) written as a finished CREATE would write them.
// Local files carry creation time 100, modification time 200 and size 5; folders 0.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sync/core/item_state.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_event_updated_fields.h"
#include "util/native_id.h"
#include "util/sync_event_type.h"

namespace quarn::test_support {

// The local root (item 0) with `local_root_id`, and the cloud root ("0", folder).
inline void persist_roots(LastSyncItemStore& store, const std::string& local_adapter, const std::string& quarn_adapter,
                          const LocalNativeID& local_root_id) {
  auto local_root = LocalItemState::make({.item_id = 0, .item_type = ItemType::FOLDER, .name = "", .size = 0,
                                          .is_deleted = false, .native_id = local_root_id});
  auto quarn_root = QuarnItemState::make({.item_id = QuarnItemID("0", ItemType::FOLDER), .item_type = ItemType::FOLDER,
                                          .name = "", .owner_id = "owner", .size = 0, .is_deleted = false});
  store.persist_root_item_states(ItemStatePair({local_adapter, local_root}, {quarn_adapter, quarn_root}));
}

// A synced item: local item `id` (native id `native_id`, under local item `parent`) paired with cloud
// item `quarn_id` under `quarn_parent`. The cloud item is of `quarn_type` when given (stored data
// that pairs a file with a folder), else of `type`.
inline void persist_synced_pair(LastSyncItemStore& store, const std::string& local_adapter,
                                const std::string& quarn_adapter, LocalItemID id, LocalNativeID native_id,
                                LocalItemID parent, const std::string& name, const std::string& quarn_id,
                                const std::string& quarn_parent, ItemType type,
                                std::optional<ItemType> quarn_type = std::nullopt) {
  const bool file = type == ItemType::FILE;
  const ItemType cloud_type = quarn_type.value_or(type);
  const bool cloud_file = cloud_type == ItemType::FILE;
  auto local_state = LocalItemState::make({.item_id = id, .item_type = type, .parent_item_id = parent, .name = name,
                                           .content_created_at = 100, .content_updated_at = file ? 200 : 0,
                                           .size = file ? 5 : 0, .is_deleted = false, .native_id = native_id});
  auto quarn_state = QuarnItemState::make({.item_id = QuarnItemID(quarn_id, cloud_type), .item_type = cloud_type,
                                           .parent_item_id = QuarnItemID(quarn_parent, ItemType::FOLDER),
                                           .name = name, .owner_id = "owner",
                                           .checksum = cloud_file ? std::optional<std::string>("sha") : std::nullopt,
                                           .size = cloud_file ? 5 : 0, .is_deleted = false});
  store.persist_updated_item_states(UpdatedFieldsPair(
      {local_adapter,
       std::shared_ptr<const SyncEventUpdatedFields>(local_state->get_sync_event_updated_fields(SyncEventType::CREATE))},
      {quarn_adapter,
       std::shared_ptr<const SyncEventUpdatedFields>(quarn_state->get_sync_event_updated_fields(SyncEventType::CREATE))}));
}

}  // namespace quarn::test_support
