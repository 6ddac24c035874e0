/*
 * Builds the scanned item for a feed event and turns it into a delete when the filter says that
 * the item has left the followed folders. Lock events skip that check.
 */
#include "sync/scanner/quarn/morvik/morvik_quarn_olvec_scanned_item_builder.h"

#include "log/log.h"

namespace quarn {

MorvikQuarnOlvecScannedItemBuilder::MorvikQuarnOlvecScannedItemBuilder(
    std::shared_ptr<const MorvikOlvecEventFilter> event_filter, NativeStateLookup shadow,
    NativeIDToSequenceIDMap& sequence_ids, QuarnLockItems& lock_items, std::shared_ptr<QuarnServerAPI> api,
    HeldItemLookup held_item)
    : QuarnOlvecScannedItemBuilder(std::move(shadow), sequence_ids, lock_items, std::move(api), std::move(held_item)),
      event_filter_(std::move(event_filter)) {}

QuarnScannedItemPtr MorvikQuarnOlvecScannedItemBuilder::generate_quarn_scanned_item(const QuarnItemOlvecEvent& event) {
  if (event.event_type() == "LOCK_CREATE" || event.event_type() == "LOCK_DESTROY") return lock_item(event);
  QuarnScannedItemPtr item = file_or_folder_item(event);
  // Without a native state there is nothing to mark, so the item goes out as it is.
  if (!item || !item->native_state() || !event_filter_->does_olvec_event_represent_a_delete(event)) return item;
  QLOG_DEBUG("Olvec event becoming a delete: {}", event.to_string());
  NativeStateChanges deleted;
  deleted.is_deleted = true;
  // The item is const and may be shared, so a new one is made; type, id and sequence id stay the
  // same and only the state's deleted flag changes.
  return std::make_shared<const QuarnScannedItem>(item->scanned_item_type(), item->quarn_native_id(),
                                                  item->native_state()->copy_with_changes(deleted),
                                                  item->sequence_id());
}

}  // namespace quarn
