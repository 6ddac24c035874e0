/*
 * Tells which requested part of a cloud move finds the current cloud value different from the
 * expected one.
 */
#include "sync/core/item_state_enums.h"

namespace quarn {

std::string_view MoveVersionMismatchType::get_version_mismatch_type(
    bool doing_move, bool doing_rename, const std::optional<ItemID>& old_parent_item_id,
    const std::optional<std::string>& old_name, const std::optional<ItemID>& current_parent_item_id,
    const std::optional<std::string>& current_name) {
  bool rename_mismatch = doing_rename && old_name != current_name;
  bool move_mismatch = doing_move && old_parent_item_id != current_parent_item_id;
  if (!rename_mismatch && !move_mismatch) return NONE;
  // A request for one change has no partial result: a rename alone with a differing name gives
  // FULL, not RENAME_ONLY.
  if (!(doing_move && doing_rename) || (rename_mismatch && move_mismatch)) return FULL;
  return rename_mismatch ? RENAME_ONLY : MOVE_ONLY;
}

}  // namespace quarn
