// The rows of the last-sync tables that item states persist to: a local state to `local_item`
// (row class `LocalItem`), a cloud state to `quarn_item` (row class `QuarnItem`).
//
// The item states themselves know no database; this module maps them onto the table schemas:
// - `get_fields_to_persist(state)`: every column of the row class, from the field of the same name
//   (empty when the state has no such field; `is_deleted` as 0 or 1), then the side's columns:
//   local: `local_id` = item id, `inode` and `native_item_type` from the native id, and for a
//   three-element native id `content_created_at` from it (in place of the field);
//   cloud: `quarn_id` and `item_type` from the item id, `parent_item_id` = the parent's quarn id
//   (the parent must be a folder: "Expected (quarn_id, item_type)"), `lock_id` and `lock_owner_id`
//   from the lock. A `NotChanged` field cannot be persisted (assertion).
// - `get_primary_keys(state)`: the primary-key columns of the side's row class.
// - `item_state_from_row(row)`: the way back. Local: `item_id` = `local_id`, `item_type` from the
//   native item type, `native_id` from (inode, native item type, content_created_at). Cloud:
//   `item_id` = (quarn_id, item_type), `parent_item_id` = (parent quarn id, FOLDER), `lock_state`
//   when both lock columns are set. `is_deleted` becomes a truth value. A stored value that names
//   no item type leaves the field empty. An item_state_data row of the drive mode's local state store
//   reads like a local_item row.
// Free functions over values; any thread.
#pragma once

#include <string>
#include <vector>

#include "db_model/db_model.h"
#include "sync/core/item_state.h"
#include "table_schemas/local_item.h"
#include "table_schemas/local_state.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

// The row class of the state's side (looked up once per class and kept).
const DBModelClass& get_model_class_for_persisting_to_the_db(const ItemState& state);

// The "primary keys" of a row class: its declared primary-key columns, else the fields of its key
// of type PRIMARY; with neither, `AttributeError` "Primary keys not found for class <name>".
std::vector<std::string> primary_keys_of(const DBModelClass& model_class);
std::vector<std::string> get_primary_keys(const ItemState& state);

DBFields get_fields_to_persist(const ItemState& state);

std::shared_ptr<const LocalItemState> item_state_from_row(const LocalItem& row);
// The drive mode's stored event state (item_state_data): the same as a local_item row, with the
// internal syncability and without `is_deleted` (the event's type says it).
std::shared_ptr<const LocalItemState> item_state_from_row(const ItemStateData& row);
std::shared_ptr<const QuarnItemState> item_state_from_row(const QuarnItem& row);

}  // namespace quarn
