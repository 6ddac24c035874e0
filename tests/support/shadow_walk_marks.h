/*
 * Forwards the scanner's walk marks to a LogicalItemShadow, so that a walk's start, the ids met
 * and the unmet ids read back all concern one shadow.
 */
#pragma once

#include <vector>

#include "sync/monitor/logical_item_shadow.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn::test_support {

// The shadow a monitor keeps, as the scanner sees it.
class ShadowMarks final : public ShadowWalkMarks {
 public:
  explicit ShadowMarks(LogicalItemShadow& shadow) : shadow_(shadow) {}
  void begin_walk() override { shadow_.begin_walk(); }
  void mark_met(const NativeID& native_id) override { shadow_.mark_met_in_walk(native_id); }
  std::vector<NativeID> unmet_native_ids() const override { return shadow_.native_ids_unmet_in_walk(); }
  std::vector<NativeID> unmet_native_ids_among(const std::vector<NativeID>& candidates) const override {
    return shadow_.native_ids_unmet_in_walk_among(candidates);
  }

 private:
  // Held by reference, not owned: the shadow must outlive this object.
  LogicalItemShadow& shadow_;
};

}  // namespace quarn::test_support
