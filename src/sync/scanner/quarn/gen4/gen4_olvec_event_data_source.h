// The mirror mode's event-feed source: besides turning item events into scanned items, it decides
// which events the shadow cannot follow and starts a full listing for them instead:
//
//   OUT_OF_DATE                                   always
//   ITEM_SYNC, ITEM_UNSYNC, ITEM_COPY of a folder  always
//   ITEM_MOVE of a folder                         when the folder or its new parent is not in the
//                                                 shadow (else FULL_SCAN_AVOIDED and an ordinary event)
//   an event whose scanned item cannot be built   (OLVEC_SCANNED_ITEM_BUILD_FAILURE)
//
// Threads as its base (the hooks run on the monitor thread).
#pragma once

#include <string_view>

#include "sync/scanner/quarn/olvec_event_data_source.h"

namespace quarn {

class Gen4OlvecEventDataSource final : public OlvecEventDataSource {
 public:
  static constexpr std::string_view FULL_SCAN_AVOIDED = "FULL_SCAN_AVOIDED";

  using OlvecEventDataSource::OlvecEventDataSource;
  ~Gen4OlvecEventDataSource() override { end_olvec_thread(); }

  // The full-scan reason of an event type ("OlvecEventUnknown" for a type the table lacks).
  static std::string_view full_scan_reason_of(std::string_view event_type);

 protected:
  QuarnScannedItemPtr process_item_olvec_event(const QuarnItemOlvecEvent& event) override;
};

}  // namespace quarn
