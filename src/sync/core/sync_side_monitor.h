// What the engine core asks of one side's monitor: whether it still has work to hand over, and the
// look-ups of its logical item shadow that the sync event results make (paths, native ids, the
// items at a location). The monitors live above the engine core, so the results and the retry
// condition manager reach them through this face; the engine assembly gives each side's monitor
// to them behind it.
//
// Any thread may call any operation; the implementation answers under its own locks (the
// monitor's pipeline state, the logical item shadow lock). Callers hold no engine lock above the
// shadow's level.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/native_state.h"
#include "util/native_id.h"

namespace quarn {

class SyncSideMonitor {
 public:
  virtual ~SyncSideMonitor() = default;

  // Whether a change is still being detected, held or built into an event on this side.
  virtual bool has_work() const = 0;
  // The "/"-joined path below the sync root. Raises `ItemDoesNotExist` or `PathNotFound`.
  virtual std::string get_path_for_item_id(const ItemID& item_id) const = 0;
  virtual std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const = 0;
  // (item id, native state) of every item at the location. Raises `ItemNotFoundNoItem` when none.
  virtual std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const = 0;
  // The cloud monitor's recovery after a change that a policy forbade (a fresh look at the item
  // whose native id was `old_native_id`); the local side does nothing.
  virtual void start_palisor_change_failure_recovery(const std::optional<NativeID>& /*old_native_id*/) {}
};

}  // namespace quarn
