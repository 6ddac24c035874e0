// The cloud native state's stored fields, for the stores of scanned items in "monitor_state.db":
// `QuarnNativeState` to and from `QuarnNativeStateColumns`. Stateless; any thread.
#pragma once

#include "sync/scanner/quarn/quarn_scanned_item.h"

namespace quarn {

class QuarnNativeStateTableCodec final : public QuarnNativeStateRowCodec {
 public:
  QuarnNativeStateColumns columns_of(const NativeState& native_state) const override;
  NativeStatePtr state_of(const QuarnNativeID& native_id, const QuarnNativeStateColumns& columns) const override;
};

}  // namespace quarn
