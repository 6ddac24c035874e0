// What the target side's last-sync record becomes when a sync event is counted as done without
// being executed, so that later events on the item see the two sides as in sync:
//
//   event type   target state after ignoring
//   EDIT         fake content fields (any later scan sees new content), size of the new source state
//   RENAME       name of the new source state
//   MOVE         name of the new source state and parent = the target side's counterpart of the new
//                source parent; unchanged when the store knows no counterpart
//   DELETE       is_deleted true
//   LOCK_CHANGE  unchanged
//
// CREATE has no class (an assertion). The result classes use this only when the last-sync store
// holds a target-side record of the event's item. Made through `Factory`, keyed by the event type;
// stateless apart from its arguments; runs on the calling thread (an executor).
#pragma once

#include <memory>
#include <string_view>

#include "sync/core/item_state.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_updated_fields.h"

namespace quarn {

class IgnoredSyncResultUpdatedFields {
 public:
  IgnoredSyncResultUpdatedFields(const SyncEvent& sync_event, std::shared_ptr<const ItemState> target_item_state,
                                 const LastSyncItemStore& last_sync_item_store);
  virtual ~IgnoredSyncResultUpdatedFields() = default;
  IgnoredSyncResultUpdatedFields(const IgnoredSyncResultUpdatedFields&) = delete;
  IgnoredSyncResultUpdatedFields& operator=(const IgnoredSyncResultUpdatedFields&) = delete;

  static std::string_view get_factory_key_for(const SyncEvent& sync_event, const std::shared_ptr<const ItemState>&,
                                              const LastSyncItemStore&);

  // The target side's updated-field record for the event's type.
  std::unique_ptr<SyncEventUpdatedFields> updated_fields() const;

 protected:
  virtual std::shared_ptr<const ItemState> update_target_item() const = 0;

  const SyncEvent& sync_event_;
  const std::shared_ptr<const ItemState> target_item_state_;
  const LastSyncItemStore& last_sync_item_store_;
};

// The record for the event, built through the family's factory.
std::unique_ptr<SyncEventUpdatedFields> ignored_sync_result_updated_fields(
    const SyncEvent& sync_event, const std::shared_ptr<const ItemState>& target_item_state,
    const LastSyncItemStore& last_sync_item_store);

}  // namespace quarn
