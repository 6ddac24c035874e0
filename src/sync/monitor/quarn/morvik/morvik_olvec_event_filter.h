// Which feed events the drive mode's cloud side keeps. The drive mode follows only the service
// folders the drive process has opened (the msync folders, whose children it has asked for) and
// the items its cloud monitor already knows:
//   relevant   the event's item is known to the monitor's logical item shadow, or its parent is
//              an msync folder; the others are dropped before anything is built from them
//   a delete   the item is known but its parent is not an msync folder: it moved out of the
//              followed folders, and the drive mode reports it as deleted
//
// Made by the drive mode's cloud monitor over its folder collection and its shadow, and handed to
// its scanner. Threads: the monitor thread asks; the collection and the shadow look-up lock
// themselves (the shadow under the logical item shadow's lock).
#pragma once

#include <memory>
#include <optional>

#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_olvec_event.h"
#include "util/safe_collection.h"

namespace quarn {

// The folders whose children the drive has asked for ("msync": metadata syncing).
using MsyncFolderCollection = SafeCollection<QuarnNativeID>;

class MorvikOlvecEventFilter final {
 public:
  // `logical_item_shadow`: the monitor's state of a native id, or null.
  MorvikOlvecEventFilter(std::shared_ptr<const MsyncFolderCollection> msync_folders,
                         NativeStateLookup logical_item_shadow);

  bool is_relevant_olvec_event(const QuarnItemOlvecEvent& olvec_event) const;
  bool does_olvec_event_represent_a_delete(const QuarnItemOlvecEvent& olvec_event) const;

 private:
  bool is_known(const NativeState& state) const;
  bool parent_is_followed(const NativeState& state) const;

  const std::shared_ptr<const MsyncFolderCollection> msync_folders_;
  const NativeStateLookup logical_item_shadow_;
};

}  // namespace quarn
