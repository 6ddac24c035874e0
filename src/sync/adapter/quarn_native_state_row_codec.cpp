/*
 * Flattens a cloud item's native state into a row of columns and rebuilds a state from such a row.
 * The native id is not among the columns written here, so the caller supplies it when reading.
 * Syncability is written, yet on reading it is worked out afresh.
 */
#include "sync/adapter/quarn_native_state_row_codec.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/syncability_rules.h"

namespace quarn {

QuarnNativeStateColumns QuarnNativeStateTableCodec::columns_of(const NativeState& native_state) const {
  const auto* state = dynamic_cast<const QuarnNativeState*>(&native_state);
  if (state == nullptr) {
    throw TypeError(fmt::format("A cloud scanned item needs a QuarnNativeState, not {}", native_state.class_name()));
  }
  const QuarnNativeStateFields fields = state->fields();
  QuarnNativeStateColumns columns;
  if (fields.parent_native_id) columns.parent_quarn_id = fields.parent_native_id->quarn_id;
  columns.name = fields.name;
  columns.owner_id = fields.owner_id;
  columns.checksum = fields.checksum;
  columns.size = fields.size;
  if (fields.syncability) columns.syncability = std::string(fields.syncability->value());
  // An unset flag becomes false, so after a round trip "unknown" reads back as "not deleted".
  columns.is_deleted = fields.is_deleted.value_or(false);
  if (fields.lock_state) {
    columns.lock_id = fields.lock_state->lock_id;
    columns.lock_owner_id = fields.lock_state->owner_id;
  }
  return columns;
}

NativeStatePtr QuarnNativeStateTableCodec::state_of(const QuarnNativeID& native_id,
                                                    const QuarnNativeStateColumns& columns) const {
  const ItemType item_type = get_item_type_from_native_item_type(native_id.native_item_type);
  QuarnNativeStateFields fields;
  fields.native_id = native_id;
  fields.item_type = item_type;
  // The row keeps just the parent's quarn id; the parent is taken to be a folder to complete the
  // native id.
  if (columns.parent_quarn_id) fields.parent_native_id = QuarnNativeID(*columns.parent_quarn_id, ItemType::FOLDER);
  fields.name = columns.name;
  fields.size = columns.size;
  fields.is_deleted = columns.is_deleted;
  // Derived from the name and item type, so current rules apply and `columns.syncability` is not
  // consulted.
  fields.syncability = syncability_of_quarn_item(columns.name, item_type);
  fields.checksum = columns.checksum;
  fields.owner_id = columns.owner_id;
  // The lock id decides whether a lock exists; an owner without a lock id is dropped.
  if (columns.lock_id) fields.lock_state = LockState{*columns.lock_id, columns.lock_owner_id};
  return QuarnNativeState::make(fields);
}

}  // namespace quarn
