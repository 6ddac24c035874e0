// The drive mode's scanned-item builder: the feed's builder (quarn_olvec_scanned_item_builder.h),
// except that a file or folder the cloud monitor knows whose event puts it under a folder the drive
// does not follow comes out marked deleted (debug "Olvec event becoming a delete: {}"): for the
// drive it has left the tree it shows. Lock events are the base's.
//
// Used on the monitor thread only, as the base; the filter must outlive the builder.
#pragma once

#include <memory>

#include "sync/monitor/quarn/morvik/morvik_olvec_event_filter.h"
#include "sync/scanner/quarn/quarn_olvec_scanned_item_builder.h"

namespace quarn {

class MorvikQuarnOlvecScannedItemBuilder final : public QuarnOlvecScannedItemBuilder {
 public:
  MorvikQuarnOlvecScannedItemBuilder(std::shared_ptr<const MorvikOlvecEventFilter> event_filter,
                                     NativeStateLookup shadow, NativeIDToSequenceIDMap& sequence_ids,
                                     QuarnLockItems& lock_items, std::shared_ptr<QuarnServerAPI> api,
                                     HeldItemLookup held_item);

  QuarnScannedItemPtr generate_quarn_scanned_item(const QuarnItemOlvecEvent& event) override;

 private:
  const std::shared_ptr<const MorvikOlvecEventFilter> event_filter_;
};

}  // namespace quarn
